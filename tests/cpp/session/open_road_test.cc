/*
 * Exercises opening capsule bundles through a Session against the fake service that
 * ServiceSessionTest provides, with the redact_column.wat policy configured in the fixture's
 * SetUp. Most tests write a bundle with write(), clear the request journal, then open it through
 * from_raw, from_file, from_lent_bytes or open. They check the unsealed extras and data capsules
 * together with the /open requests the journal recorded. Later tests script the service's answers
 * per capsule path, or drive a ReadCache directly, to reach refusals, cache reuse and eviction,
 * malformed answers, a wrong key, unreadable input and a time limit.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capsule/cell_store.h"
#include "service_session.h"
#include "session/read_cache.h"
#include "session/timeout.h"

namespace solvantrix::session::testing {
namespace {

using nlohmann::json;

class OpenRoadTest : public ServiceSessionTest {
 protected:
  // The base SetUp runs first and the policy is configured on top of it. OpenFailures calls SetUp
  // again at the top of each case, so every case re-applies this policy before layering its own
  // settings.
  void SetUp() override {
    ServiceSessionTest::SetUp();
    service_->configure({{"policy_assembly", policy_file_base64("redact_column.wat")}});
  }

  // A bundle of the extras capsule and one data capsule (or one per run of
  // nicknames when `nicknames` is given).
  capsule::Bytes write(Session& session, std::vector<api::models::Tag> capsule_tags = {},
                       std::optional<std::string> subdomain = std::nullopt) {
    // The bundle is the first member of encapsulate_to_bytes's result. On failure the EXPECT
    // records the error and an empty Bytes is returned, so the caller's later open fails with a
    // readable message instead of dereferencing an empty result.
    Table table = small_table();
    EncapsulateConfig config = write_config();
    config.subdomain = std::move(subdomain);
    config.create_subdomains = true;
    auto written = session.encapsulate_to_bytes(table.columns, table.rows, std::move(capsule_tags), config);
    EXPECT_TRUE(written) << written.error().debug();
    return written ? written->first : capsule::Bytes{};
  }

  // Keeps only journal entries whose path ends in "/open", so counts ignore the encapsulation's
  // and any other requests. A bundle from write() yields two such entries, the extras capsule's
  // first and the data capsule's second, as OpensFromBytesAndFromFile checks.
  std::vector<json> open_requests() const {
    std::vector<json> out;
    for (const json& r : requests()) {
      if (r["path"].get<std::string>().ends_with("/open")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(OpenRoadTest, OpensFromBytesAndFromFile) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session, {service_tag("owner", "me")});
  // Clearing here drops the requests made while writing, so open_requests below sees only the
  // opens.
  clear_journal();
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->capsule.extra_data(), "the extra");
  EXPECT_TRUE(opened->open_failures.empty());
  ASSERT_EQ(opened->capsule.capsules().size(), 1u);
  const capsule::CompactCapsule& data = opened->capsule.capsules()[0].second;
  ASSERT_EQ(data.body.capsule_tags.size(), 1u);
  EXPECT_EQ(data.body.capsule_tags[0].name, "owner");
  // The tag passed to write() comes back on the data capsule with source "caller", and the data
  // capsule carries an open token beginning "ot-".
  EXPECT_EQ(data.body.capsule_tags[0].source, "caller");
  EXPECT_TRUE(data.body.open_token.starts_with("ot-"));
  ASSERT_EQ(data.body.row_count(), 2u);
  EXPECT_EQ(text(data.body.cell(1, 1).data), "c1");

  const auto opens = open_requests();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["query"], "readContext=reader");  // own capsules: the name unchanged
  // The second /open is the data capsule's: its JSON body names key id 1 and the base64 of that
  // capsule's encrypted_dek.
  const json body = json::parse(opens[1]["body"].get<std::string>());
  EXPECT_EQ(body["keyID"], 1);
  EXPECT_EQ(body["encryptedDek"], base64::encode(data.header.encrypted_dek));

  // The process id in the name keeps concurrent test processes apart. The file is removed right
  // after from_file and before the assertions, so a failing ASSERT below does not leave it behind.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("session-open-" + std::to_string(getpid()));
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bundle.data(), 1, bundle.size(), f);
    std::fclose(f);
  }
  // Read from disk with another read context, "a::b", the same bundle yields the same extras text.
  auto from_file = session->from_file(path.string(), "a::b");
  std::filesystem::remove(path);
  ASSERT_TRUE(from_file) << from_file.error().debug();
  EXPECT_EQ(from_file->capsule.extra_data(), "the extra");
}

TEST_F(OpenRoadTest, ReadAllAppliesThePolicyToTheOpenedRows) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto opened = session->from_raw(write(*session), "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  // read_all with no read parameters runs each cell through the policy set in SetUp. redact_column
  // turns the pii column into "{redacted}" and leaves the other column as written.
  auto rows = opened->capsule.read_all({});
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->records.size(), 2u);
  EXPECT_EQ(text(rows->records.cell(0, 0)), "{redacted}");  // the "pii" column
  EXPECT_EQ(text(rows->records.cell(0, 1)), "c0");
}

// Storage of its own for each large cell, kept to look at afterwards.
class KeepingStore final : public capsule::CellStore {
 public:
  // Each call allocates a new shared buffer of the requested size and returns a StoredCell viewing
  // it. The store keeps its own reference in cells, so the buffer survives and its address can be
  // compared later.
  std::optional<capsule::StoredCell> store(std::size_t size) override {
    auto storage = std::make_shared<capsule::Bytes>(size);
    cells.push_back(storage);
    return capsule::StoredCell{*storage, storage};
  }
  // One entry per store() call, in call order. In WritesIntoTheCallersStorage the extras text
  // comes first and the long cell second, which the address check on cells[1] relies on.
  std::vector<std::shared_ptr<capsule::Bytes>> cells;
};

TEST_F(OpenRoadTest, WritesIntoTheCallersStorageAndOpensBytesWhereTheyLie) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  Table table = small_table();
  // The 10000-byte cell and the 5000-character extras text are the two values that go through the
  // store when opening; the short cells do not, so store.cells ends with exactly two entries.
  table.rows[1][1] = capsule::DataElement{capsule::Bytes(10000, 'L'), {}};
  const std::string extra(5000, 'e');

  capsule::Bytes storage;
  int asked = 0;
  // The callback is asked once, for the size of the whole encoded bundle, and must return writable
  // space of that size. Here it resizes storage to fit, so storage afterwards holds the bundle
  // bytes that from_lent_bytes reads.
  auto written = session->encapsulate_into(table.columns, table.rows, {}, write_config("ctx", extra),
                                           [&](std::size_t size) {
                                             ++asked;
                                             storage.resize(size);
                                             return std::span<std::uint8_t>(storage);
                                           });
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(asked, 1);
  // Two ids: the extras capsule and the single data capsule.
  EXPECT_EQ(written->capsule_ids.size(), 2u);

  KeepingStore store;
  // The bundle is opened from storage where it lies. Large values get room from store, and storage
  // stays alive for the rest of the test.
  auto opened = session->from_lent_bytes(storage, "reader", &store);
  ASSERT_TRUE(opened) << opened.error().debug();
  // The extra text and the long cell went through the store.
  EXPECT_EQ(opened->capsule.extra_data(), extra);
  ASSERT_EQ(store.cells.size(), 2u);
  auto rows = opened->capsule.read_all({});
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->records.size(), 2u);
  EXPECT_EQ(text(rows->records.cell(0, 0)), "{redacted}");
  EXPECT_EQ(text(rows->records.cell(1, 1)), std::string(10000, 'L'));
  ASSERT_NE(rows->records.stored_cell(1, 1), nullptr);
  // The long cell's bytes sit at the address of the second buffer KeepingStore handed out, so the
  // records point into the stored copy rather than holding another one.
  EXPECT_EQ(rows->records.stored_cell(1, 1)->bytes.data(), store.cells[1]->data());

  // Storage refused: the session's failure, after the write reached the
  // service.
  auto refused = session->encapsulate_into(table.columns, table.rows, {}, write_config(),
                                           [](std::size_t) { return std::span<std::uint8_t>(); });
  ASSERT_FALSE(refused);
  // An empty span for a nonzero size is taken as a refusal and reported as a CapsuleError from
  // encoding, not as a service error.
  EXPECT_EQ(refused.error().kind, SessionErrorKind::CapsuleError);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to encode bundle: ")) << refused.error().message;

  // Bytes that hold no bundle fail as from_raw fails.
  const capsule::Bytes garbage{1, 2, 3};
  auto lent = session->from_lent_bytes(garbage, "reader");
  auto owned = session->from_raw(garbage, "reader");
  ASSERT_FALSE(lent);
  ASSERT_FALSE(owned);
  // The lent and owned paths must agree down to their debug text.
  EXPECT_EQ(lent.error().debug(), owned.error().debug());
}

TEST_F(OpenRoadTest, CapsulesOfAnotherDomainAreOpenedUnderTheOwnDomainsContext) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // Written under the "peer" subdomain, with create_subdomains set by write().
  const capsule::Bytes bundle = write(*session, {}, "peer");
  clear_journal();
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  for (const json& r : open_requests()) {
    // The read context is sent qualified with the own domain, kDomain followed by "::reader"
    // URL-encoded as %3A%3A. The request path lies outside the own domain's /v1/domains/ prefix.
    EXPECT_EQ(r["query"], "readContext=" + std::string(kDomain) + "%3A%3Areader");
    EXPECT_FALSE(r["path"].get<std::string>().starts_with("/v1/domains/" + std::string(kDomain) + "/"));
  }
}

TEST_F(OpenRoadTest, RefusedCapsulesAreReturnedById) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bytes_of_bundle = write(*session);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(bytes_of_bundle);
  ASSERT_TRUE(bundle);
  // Path prefix for this domain's capsules. body[0] of a bundle from write() is the extras capsule
  // and body[1] the data capsule.
  const std::string d = "/v1/domains/" + std::string(kDomain) + "/capsules/";
  const std::string extras_id = bundle->body[0].header.capsule_id;
  const std::string data_id = bundle->body[1].header.capsule_id;

  // A 401 for the extras capsule alone does not fail the open. The extras text comes back empty,
  // and the refused id is listed in open_failures.
  service_->script(json::array({{{"path", d + extras_id + "/open"}, {"status", 401}, {"body", "no"}}}));
  auto without_extras = session->from_raw(bytes_of_bundle, "reader");
  ASSERT_TRUE(without_extras) << without_extras.error().debug();
  EXPECT_EQ(without_extras->capsule.extra_data(), "");
  EXPECT_EQ(without_extras->open_failures, std::vector<std::string>{extras_id});

  // Once the data capsule's /open is refused as well, from_raw fails as a whole with a
  // CapsuleError.
  service_->script(json::array({{{"path", d + data_id + "/open"}, {"status", 401}, {"body", "no"}}}));
  auto nothing = session->from_raw(bytes_of_bundle, "reader");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "CapsuleError: No capsules were unsealed (access denied?)");

  // A bundle holding only the extras capsule fails through open() too. The message is the same
  // without the "CapsuleError: " prefix that display() adds.
  auto extras_alone = *bundle;
  extras_alone.body.pop_back();
  auto alone = session->open(std::move(extras_alone), "reader");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, "No capsules were unsealed (access denied?)");
}

TEST_F(OpenRoadTest, ReadCacheKeepsAnswersForTheirTtl) {
  // A positive key_cache_ttl lets the session reuse open answers.
  service_->configure({{"key_cache_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session);
  clear_journal();
  auto first = session->from_raw(bundle, "reader");
  ASSERT_TRUE(first);
  EXPECT_EQ(open_requests().size(), 2u);
  clear_journal();
  auto second = session->from_raw(bundle, "reader");
  ASSERT_TRUE(second);
  // The repeat open with the same read context is answered from the cache. No /open reaches the
  // service, and the result has the same first member and the same open token.
  EXPECT_TRUE(open_requests().empty());
  EXPECT_EQ(first->capsule.capsules()[0].first, second->capsule.capsules()[0].first);
  EXPECT_EQ(first->capsule.capsules()[0].second.body.open_token, second->capsule.capsules()[0].second.body.open_token);
  // Another read context is another entry.
  auto other = session->from_raw(bundle, "other");
  ASSERT_TRUE(other);
  // The journal was last cleared before the second open, which sent nothing. So these two requests
  // belong to the "other" context, which misses the cache.
  EXPECT_EQ(open_requests().size(), 2u);
  EXPECT_NE(first->capsule.capsules()[0].first, other->capsule.capsules()[0].first);
}

// Without a ttl, or with a negative one, nothing is kept to reuse. The case
// without one runs first, while the service still gives none.
TEST_F(OpenRoadTest, WithoutAPositiveTtlEveryOpenAsksAgain) {
  for (const std::optional<int> ttl : {std::optional<int>(), std::optional<int>(-5)}) {
    SCOPED_TRACE(ttl ? "ttl " + std::to_string(*ttl) : std::string("no ttl"));
    if (ttl) service_->configure({{"key_cache_ttl", *ttl}});
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    const capsule::Bytes bundle = write(*session);
    clear_journal();
    auto first = session->from_raw(bundle, "reader");
    auto second = session->from_raw(bundle, "reader");
    ASSERT_TRUE(first && second);
    // Two /open requests per open and none reused gives four. The two results also differ in their
    // first member.
    EXPECT_EQ(open_requests().size(), 4u);
    EXPECT_NE(first->capsule.capsules()[0].first, second->capsule.capsules()[0].first);
  }
}

TEST_F(OpenRoadTest, ReadCacheEvictsAndRemembersNoRefusal) {
  service_->configure({{"key_cache_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(write(*session));
  ASSERT_TRUE(bundle);
  // Builds the /open body from a sealed capsule's header: the base64 encrypted data key and the
  // key id cast to signed 64 bits.
  const auto request_for = [](const capsule::SealedCapsule& sealed) {
    return api::models::CapsuleOpenRequest{base64::encode(sealed.header.encrypted_dek),
                                           static_cast<std::int64_t>(sealed.header.key_id)};
  };
  const std::string domain(kDomain);
  const std::string first = bundle->body[0].header.capsule_id;
  const std::string second = bundle->body[1].header.capsule_id;
  // Built with 1, the cache holds a single answer. Opening first twice costs one request; opening
  // second evicts first; opening first again asks the service, for 3 requests in all.
  ReadCache cache(1);
  clear_journal();
  ASSERT_TRUE(cache.open_capsule(session->client(), domain, first, "r", request_for(bundle->body[0])));
  ASSERT_TRUE(cache.open_capsule(session->client(), domain, first, "r", request_for(bundle->body[0])));
  EXPECT_EQ(open_requests().size(), 1u);
  ASSERT_TRUE(cache.open_capsule(session->client(), domain, second, "r", request_for(bundle->body[1])));
  ASSERT_TRUE(cache.open_capsule(session->client(), domain, first, "r", request_for(bundle->body[0])));
  EXPECT_EQ(open_requests().size(), 3u);  // the second evicted the first

  service_->script(json::array({{{"path", "/v1/domains/" + domain + "/capsules/" + second + "/open"}, {"status", 401}}}));
  ReadCache fresh(10);
  // A refusal is a successful outer result whose inner value tests false. It is not an error.
  auto refused = fresh.open_capsule(session->client(), domain, second, "r", request_for(bundle->body[1]));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // Nothing is stored for the refusal, so the next open of second asks the service again and this
  // time succeeds. The journal ends at 3 + 1 + 1 = 5.
  EXPECT_EQ(fresh.size(), 0u);
  auto again = fresh.open_capsule(session->client(), domain, second, "r", request_for(bundle->body[1]));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(open_requests().size(), 5u);
}

TEST_F(OpenRoadTest, OpenFailures) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  struct Case {
    const char* name;
    json settings;
    json script;  // answers for the first open request
    std::vector<api::models::Tag> capsule_tags;
    std::string display_start;
  };
  // A read-context configuration without disableReadLogging. The two key cases that use it still
  // fail on the key, so the key is decoded before the configuration's switch is checked.
  json no_switch_config = {{"policyAssembly", policy_file_base64("redact_column.wat")}};
  const Case cases[] = {
      {"forbidden", json::object(), {{"status", 403}, {"body", "not you"}}, {},
       "APIError: open request failed (403 Forbidden): not you"},
      {"broken answer", json::object(), {{"body", "[]"}}, {}, "APIError: unknown error opening capsule: error in json: "},
      {"policy not base64", {{"policy_assembly", "%%%"}}, json(nullptr), {},
       "Base64Error: Failed to decode policy bundle: Invalid symbol 37, offset 0."},
      {"policy not a module", {{"policy_assembly", base64::encode(std::string("nonsense"))}}, json(nullptr), {},
       "OPAError: "},
      {"no read-logging switch", {{"disable_read_logging", nullptr}}, json(nullptr), {},
       "APIError: open response error: the read-context configuration has no disableReadLogging switch"},
      {"capsule tag does not convert", json::object(), json(nullptr), {service_tag("bad", "v", "1.x.0")},
       "CapsuleError: Failed to convert header to CBOR Failed to parse one or more parts into an integer"},
      {"decryption key not base64", json::object(),
       {{"json", {{"decryptionKey", "?"}, {"readContextConfiguration", no_switch_config}, {"openToken", "t"}, {"capsuleTags", json::array()}}}},
       {}, "Base64Error: Failed to decode key: "},
      {"wrapper not decodable", json::object(),
       {{"json", {{"decryptionKey", base64::encode(std::string("\x01"))}, {"readContextConfiguration", no_switch_config}, {"openToken", "t"}, {"capsuleTags", json::array()}}}},
       {}, "CBORError: Failed to deserialize key: failed to deserialize: "},
  };
  // Each case reruns SetUp, applies its settings, and writes a fresh bundle with its tags. When
  // script is set, it merges method POST and the path of body[0], the extras capsule, into that
  // answer. Only the start of display() is compared, so the tail of each message is not pinned.
  for (const Case& c : cases) {
    SetUp();
    service_->configure(c.settings);
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    const capsule::Bytes bundle = write(*session, c.capsule_tags);
    if (!c.script.is_null()) {
      json entry = c.script;
      entry["method"] = "POST";
      auto imported = capsule::CapsuleBundle::import_from_bytes(bundle);
      ASSERT_TRUE(imported);
      entry["path"] = d + "/capsules/" + imported->body[0].header.capsule_id + "/open";
      service_->script(json::array({entry}));
    }
    auto opened = session->from_raw(bundle, "reader");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().display().starts_with(c.display_start)) << c.name << ": " << opened.error().display();
  }
}

// A capsule sealed here with a key the fake service will hand back, since it
// derives the key from the encrypted data key.
capsule::SealedCapsule hand_made_capsule(std::vector<std::vector<capsule::DataElement>> rows, std::string capsule_id) {
  const capsule::Bytes key(32, 9);
  // The encrypted key is kKekPrefix followed by the raw 32-byte key. The same key seals the
  // capsule below.
  capsule::Bytes encrypted = bytes(kKekPrefix);
  encrypted.insert(encrypted.end(), key.begin(), key.end());
  // A single column named solvantrix_extras_v0, so the hand-made capsule takes the extras
  // capsule's place in the bundle.
  std::vector<capsule::Column> columns{capsule::Column{"solvantrix_extras_v0", {}, true}};
  capsule::Capsule made = capsule::Capsule::create(std::move(encrypted), 1, std::string(kDomain), std::move(capsule_id),
                                                   std::move(columns), std::move(rows), {});
  std::array<std::uint8_t, 12> nonce{};
  auto sealed = made.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
  EXPECT_TRUE(sealed);
  return std::move(*sealed);
}

TEST_F(OpenRoadTest, ExtrasCapsuleChecks) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(write(*session));
  ASSERT_TRUE(bundle);
  struct Case {
    const char* name;
    std::vector<std::vector<capsule::DataElement>> rows;
    std::string display;
  };
  const Case cases[] = {
      {"no row", {}, "CapsuleError: the extras capsule has no cell in row 0, column 0"},
      {"no cell", {{}}, "CapsuleError: the extras capsule has no cell in row 0, column 0"},
      {"not UTF-8", {{capsule::DataElement{bytes("\xFF"), {}}}}, "CapsuleError: extras contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    // Each case replaces only body[0] with a hand-made extras capsule under a new id, leaving the
    // written data capsule in place. A missing row and an empty row give the same message.
    capsule::CapsuleBundle crafted = *bundle;
    crafted.body[0] = hand_made_capsule(c.rows, "ca-2222222222222222222222");
    auto opened = session->open(std::move(crafted), "reader");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display(), c.display) << c.name;
  }
}

TEST_F(OpenRoadTest, WrongKeyFailsToUnseal) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session);
  auto imported = capsule::CapsuleBundle::import_from_bytes(bundle);
  ASSERT_TRUE(imported);
  // The data capsule's scripted answer is well formed but wraps a 32-byte key of sevens, not the
  // key that sealed it. The failure therefore comes from unsealing and not from the answer.
  json answer = {{"decryptionKey", key_wrapper(capsule::Bytes(32, 7))},
                 {"readContextConfiguration", {{"disableReadLogging", true}, {"policyAssembly", policy_file_base64("redact_column.wat")}}},
                 {"openToken", "t"},
                 {"capsuleTags", json::array()}};
  service_->script(json::array({{{"path", "/v1/domains/" + std::string(kDomain) + "/capsules/" +
                                              imported->body[1].header.capsule_id + "/open"},
                                 {"json", answer}}}));
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().display().starts_with("CapsuleError: Failed to unseal capsule: "))
      << opened.error().display();
}

TEST_F(OpenRoadTest, UnreadableBundlesFailBeforeAnyRequest) {
  // With the service configured this way, both failures still come from reading the bundle, and
  // the journal shows no request at all.
  service_->configure({{"token_not_after", -1}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto from_bytes = session->from_raw(bytes("not a bundle"), "reader");
  ASSERT_FALSE(from_bytes);
  EXPECT_TRUE(from_bytes.error().display().starts_with("StreamReadFailure: Failed to read bundle from bytes "))
      << from_bytes.error().display();
  auto from_file = session->from_file("/nonexistent/bundle", "reader");
  ASSERT_FALSE(from_file);
  EXPECT_TRUE(from_file.error().display().starts_with("StreamReadFailure: Failed to read bundle from disk "))
      << from_file.error().display();
  EXPECT_TRUE(requests().empty());
}

TEST_F(OpenRoadTest, ASlowOpenHitsTheLimit) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session);
  auto imported = capsule::CapsuleBundle::import_from_bytes(bundle);
  ASSERT_TRUE(imported);
  service_->script(json::array({{{"path", "/v1/domains/" + std::string(kDomain) + "/capsules/" +
                                              imported->body[0].header.capsule_id + "/open"},
                                 {"delay_ms", 1500}}}));
  // The limit holds for this scope only. At 300 ms it is shorter than the 1500 ms delay scripted
  // for the extras capsule's /open, so the open fails as an OPAError naming domain_open_capsule.
  ScopedServiceTimeLimit limit(std::chrono::milliseconds(300));
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "OPAError: domain_open_capsule timed out");
}

TEST_F(OpenRoadTest, KeyIdsAreSentAsSignedAndOwnContextsUnchanged) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(write(*session));
  ASSERT_TRUE(bundle);
  // The fake service knows only key id 1: this open is refused, after the
  // request shows how the id went out.
  bundle->body[1].header.key_id = 0x8000000000000001ULL;
  clear_journal();
  auto opened = session->open(std::move(*bundle), "a::b");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().display().starts_with("APIError: open request failed (400 Bad Request): "))
      << opened.error().display();
  const auto opens = open_requests();
  ASSERT_EQ(opens.size(), 2u);
  // The read context "a::b" goes out URL-encoded but not qualified with a domain, because these
  // are the domain's own capsules.
  EXPECT_EQ(opens[0]["query"], "readContext=a%3A%3Ab");
  // 0x8000000000000001 read as a signed 64-bit value is -(2^63) + 1 = -9223372036854775807, so the
  // id is sent in two's complement rather than as an unsigned number.
  EXPECT_EQ(json::parse(opens[1]["body"].get<std::string>())["keyID"], -9223372036854775807LL);
}

// Only data capsules take the answer's capsule-wide tags: a tag that would
// not convert does no harm on the extras capsule.
TEST_F(OpenRoadTest, TheExtrasCapsulesTagsAreNotConverted) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session);
  auto imported = capsule::CapsuleBundle::import_from_bytes(bundle);
  ASSERT_TRUE(imported);
  // The scripted extras answer carries the key issued for the extras header, so it unseals, and it
  // also carries a tag whose hook_version does not parse.
  const json answer = {
      {"decryptionKey", key_wrapper(issued_key(imported->body[0].header))},
      {"readContextConfiguration",
       {{"disableReadLogging", false}, {"policyAssembly", policy_file_base64("redact_column.wat")}}},
      {"openToken", "ot-extras"},
      {"capsuleTags", json::array({{{"name", "x"}, {"value", "v"}, {"type", "string"}, {"source", "s"},
                                    {"hook_version", "not a version"}}})}};
  service_->script(json::array({{{"path", "/v1/domains/" + std::string(kDomain) + "/capsules/" +
                                              imported->body[0].header.capsule_id + "/open"},
                                 {"json", answer}}}));
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->capsule.extra_data(), "the extra");
  // capsules()[0] is the data capsule, whose own answer brought no tags, and write() was given
  // none.
  EXPECT_TRUE(opened->capsule.capsules()[0].second.body.capsule_tags.empty());
}

}  // namespace
}  // namespace solvantrix::session::testing
