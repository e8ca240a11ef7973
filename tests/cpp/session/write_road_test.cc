/*
 * Drives a session's write path against the fake service and checks both the requests it sends and
 * the bundle it returns. Each test configures the fixture's `service_`, opens a session with
 * `new_session`, and writes rows from `small_table` with `write_config`. It then reads the
 * recorded traffic back through `request_lines()` and `requests()`, and opens capsules with
 * `issued_key`, so the service's view and the sealed data can be compared. The cases cover request
 * order, key reuse and nonces, deferred sealing, token renewal, peer domains, explicit target
 * domains and writing to a file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "api/apis/urlencode.h"
#include "capsule/bundle.h"
#include "service_session.h"
#include "session/timeout.h"

namespace solvantrix::session::testing {
namespace {

using nlohmann::json;

// Gives these tests their own suite name while keeping every helper and member of
// ServiceSessionTest.
class WriteRoadTest : public ServiceSessionTest {};

// Renders the first 12 bytes of a sealed body as 24 lowercase hex characters, high nibble first,
// so byte 0x01 gives "01". The body must hold at least 12 bytes, because `data()` is indexed
// without a size check.
std::string nonce_of(const capsule::SealedCapsule& sealed) {
  std::string hex;
  for (std::size_t i = 0; i < 12; ++i) {
    // Indexed by a nibble value from 0 to 15.
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[sealed.body.data()[i] >> 4]);
    hex.push_back(kHex[sealed.body.data()[i] & 0xF]);
  }
  return hex;
}

// Two required sync hooks, with a scripted finder answer giving two records of two elements each.
// The write should produce two capsules, the extras capsule first and the data capsule second.
TEST_F(WriteRoadTest, EncapsulateSendsEveryRequestInOrderAndTheBundleUnsealsWithTheIssuedKeys) {
  const json hooks = json::array({{{"hook", "data-structure-classifier"}, {"constraint", ""}, {"mode", "sync"}},
                                  {{"hook", "finder"}, {"constraint", ""}, {"mode", "sync"}}});
  // The finder marks characters 0..2 of every cell it sees (both cells of
  // each row) and adds one capsule-wide tag.
  json element = {{"capsuleTags", json::array({{{"name", "found"}, {"value", "1"}, {"type", "string"},
                                                {"source", "finder"}, {"hook_version", "2.0.0"}}})},
                  {"spanTags", json::array({{{"start", 0}, {"end", 2},
                                             {"tags", json::array({{{"name", "pii"}, {"value", "x"}, {"type", "string"},
                                                                    {"source", "finder"}, {"hook_version", "2.0.0"}}})}}})}};
  json hook_response = {{"version", "2.0.0"},
                        {"records", json::array({{{"elements", json::array({element, element})}},
                                                 {{"elements", json::array({element, element})}}})}};
  // Only the finder is given a scripted answer. The expected request list below has no classifier
  // call, yet the classifier's tag still reaches column 0.
  service_->configure({{"required_hooks", hooks}, {"hook_response", {{"finder", hook_response}}}});
  auto session = new_session(/*keep_journal=*/true);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->is_token_valid());

  Table table = small_table();
  auto written = session->encapsulate_to_bytes(table.columns, table.rows, {service_tag("owner", "me")}, write_config());
  ASSERT_TRUE(written) << written.error().debug();
  const std::vector<std::string>& ids = written->second.capsule_ids;
  // One id for the extras capsule and one for the data capsule, in that order.
  ASSERT_EQ(ids.size(), 2u);

  const std::string d = "/v1/domains/" + std::string(kDomain);
  // Authentication happens once. After that, each capsule runs create, finder invoke and seal, and
  // the second capsule is created only after the first is sealed.
  const std::vector<std::string> expected{
      "POST " + d + "/authenticate",
      "POST " + d + "/capsules",
      "POST " + d + "/hooks/data-tagging/finder/invoke",
      "POST " + d + "/capsules/" + ids[0] + "/seal",
      "POST " + d + "/capsules",
      "POST " + d + "/hooks/data-tagging/finder/invoke",
      "POST " + d + "/capsules/" + ids[1] + "/seal",
  };
  EXPECT_EQ(request_lines(), expected);
  const std::vector<json> sent = requests();
  // Authentication sends the API key as `token` in the body, asks for no token exchange and
  // carries no Authorization header. Every later request must carry exactly one.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"token", kApiKey}}));
  EXPECT_EQ(sent[0]["query"], "tokenExchange=false");
  EXPECT_TRUE(solvantrix::testing::FakeService::header_values(sent[0], "Authorization").empty());
  for (std::size_t i = 1; i < sent.size(); ++i) {
    ASSERT_EQ(solvantrix::testing::FakeService::header_values(sent[i], "Authorization").size(), 1u);
  }
  // Capsule creation qualifies the context with the domain: "<domain>::ctx" URL-encodes ':' as
  // %3A.
  EXPECT_EQ(sent[1]["query"], "writeContext=" + std::string(kDomain) + "%3A%3Actx");
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), json::object());
  EXPECT_EQ(sent[2]["query"], "writeContext=ctx");  // hooks get the name as given
  // The extras capsule's finder call carries one record with no elements.
  EXPECT_EQ(json::parse(sent[2]["body"].get<std::string>()), json({{"records", json::array({{{"elements", json::array()}}})}}));
  // Request 5 is the data capsule's finder call. Record 1, element 0 is the first cell of row 1,
  // with the column name as its path.
  const json data_hook_input = json::parse(sent[5]["body"].get<std::string>());
  EXPECT_EQ(data_hook_input["records"][1]["elements"][0], json({{"content", "n1"}, {"path", "name"}}));

  // Request 3 seals the extras capsule, which carries no capsule tags, so the caller's "owner" tag
  // goes only to the data seal.
  const json extras_seal = json::parse(sent[3]["body"].get<std::string>());
  EXPECT_EQ(extras_seal["capsuleTags"], json::array());
  const json data_seal = json::parse(sent[6]["body"].get<std::string>());
  ASSERT_EQ(data_seal["capsuleTags"].size(), 2u);
  EXPECT_EQ(data_seal["capsuleTags"][0]["name"], "owner");
  // The caller's tag comes first and the finder's capsule-wide tag second.
  EXPECT_EQ(data_seal["capsuleTags"][1]["name"], "found");
  // Every cell holds "first" [0,1) and the finder's "pii" [0,2): four of each.
  std::map<std::string, int> occurrences;
  // Counts are summed per name because one tag name may appear in several uniqueTags entries.
  for (const json& unique : data_seal["spanTags"]["uniqueTags"]) {
    occurrences[unique["tag"]["name"].get<std::string>()] += unique["occurrences"].get<int>();
  }
  EXPECT_EQ(occurrences, (std::map<std::string, int>{{"first", 4}, {"pii", 4}}));
  EXPECT_EQ(data_seal["spanTags"]["elidedTags"], json::array());
  EXPECT_TRUE(data_seal["createToken"].get<std::string>().starts_with("ct-"));

  auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(bundle->header.domain_id, kDomain);
  ASSERT_EQ(bundle->body.size(), 2u);
  // The size reported in the seal equals the sealed data capsule's byte length in the bundle.
  EXPECT_EQ(data_seal["size"], bundle->body[1].len());

  // Each capsule is opened with the key the service issued for its header.
  auto extras = bundle->body[0].unseal(capsule::SecretBytes(issued_key(bundle->body[0].header)), "", false);
  ASSERT_TRUE(extras) << extras.error().display();
  EXPECT_EQ(text(extras->body.rows.at(0).at(0).data), "the extra");
  EXPECT_EQ(extras->body.columns.at(0).name, "solvantrix_extras_v0");

  auto data = bundle->body[1].unseal(capsule::SecretBytes(issued_key(bundle->body[1].header)), "", false);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->header.capsule_id, ids[1]);
  EXPECT_EQ(data->header.domain_id, kDomain);
  EXPECT_EQ(data->header.key_id, 1u);
  // Capsule tags are reported in the seal request but are absent from the unsealed body.
  EXPECT_TRUE(data->body.capsule_tags.empty());
  // Only the finder is listed in hook_info, although the classifier also tagged column 0.
  ASSERT_EQ(data->body.hook_info.size(), 1u);
  EXPECT_EQ(data->body.hook_info[0].name, "finder");
  EXPECT_EQ(data->body.hook_info[0].version, "2.0.0");
  // The classifier's column-key tag and the caller's "pii" column tag.
  ASSERT_EQ(data->body.columns[0].tags.size(), 2u);
  EXPECT_EQ(data->body.columns[0].tags[1].source, "data-structure-classifier");
  const auto& cell = data->body.rows.at(1).at(0);
  EXPECT_EQ(text(cell.data), "n1");
  // Tag 0 is the cell's own tag and tag 1 is the finder's "pii" span, which ends at 2.
  ASSERT_EQ(cell.tags.size(), 2u);
  EXPECT_EQ(cell.tags[1].tag.name, "pii");
  EXPECT_EQ(cell.tags[1].end, 2u);
}

// With a key reuse window set, two writes of two capsules each share a single capsule id and need
// only one creation request.
TEST_F(WriteRoadTest, KeyReuseHandsOutNoncesInOrderUnderOneCapsuleId) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  std::vector<std::string> nonces;
  std::set<std::string> ids;
  for (int write = 0; write < 2; ++write) {
    Table table = small_table(1);
    auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
    ASSERT_TRUE(written) << written.error().debug();
    auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
    ASSERT_TRUE(bundle);
    for (const auto& sealed : bundle->body) {
      nonces.push_back(nonce_of(sealed));
      ids.insert(sealed.header.capsule_id);
      // Reused keys still decrypt every capsule.
      EXPECT_TRUE(sealed.unseal(capsule::SecretBytes(issued_key(sealed.header)), "", false));
    }
  }
  // The nonce acts as a 12-byte counter across both writes: the fourth capsule gets ...03.
  EXPECT_EQ(nonces, (std::vector<std::string>{"000000000000000000000000", "000000000000000000000001",
                                              "000000000000000000000002", "000000000000000000000003"}));
  EXPECT_EQ(ids.size(), 1u);
  const auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /v1/domains/" + std::string(kDomain) + "/capsules"), 1);
}

// Seals are deferred under async_seal across three writes to one reused capsule. The test checks
// that the reported sizes add up to the sealed bytes, and that no tag count is lost or doubled.
TEST_F(WriteRoadTest, AsynchronousSealingMergesRequestsForOneCapsuleAndSendsThemAll) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  EncapsulateConfig config = write_config();
  config.async_seal = true;
  std::int64_t sealed_bytes = 0;
  std::string capsule_id;
  for (int write = 0; write < 3; ++write) {
    Table table = small_table(2);
    auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, config);
    ASSERT_TRUE(written) << written.error().debug();
    auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
    ASSERT_TRUE(bundle);
    // Sums every capsule's length, extras included, to compare with the sizes the seal requests
    // report.
    for (const auto& sealed : bundle->body) sealed_bytes += static_cast<std::int64_t>(sealed.len());
    capsule_id = bundle->body[0].header.capsule_id;
  }
  // Must come before reading `requests()`, or the seals still buffered would not yet be in the
  // journal.
  session.reset();  // flushes what is still buffered
  std::int64_t reported = 0;
  int first_tags = 0;
  for (const json& r : requests()) {
    if (!r["path"].get<std::string>().ends_with("/seal")) continue;
    // Every seal, merged or not, targets the one reused capsule id.
    EXPECT_TRUE(r["path"].get<std::string>().find(capsule_id) != std::string::npos);
    const json body = json::parse(r["body"].get<std::string>());
    reported += body["size"].get<std::int64_t>();
    for (const json& unique : body["spanTags"]["uniqueTags"]) {
      if (unique["tag"]["name"] == "first") first_tags += unique["occurrences"].get<int>();
    }
  }
  EXPECT_EQ(reported, sealed_bytes);
  // small_table(2) yields four "first" tags per write, so three writes give 12 in total.
  EXPECT_EQ(first_tags, 3 * 4);
}

// Without a key_reuse_ttl setting, the data capsule gets a capsule id different from the extras
// capsule's, and its nonce is all zeros.
TEST_F(WriteRoadTest, WithoutReuseEveryCapsuleGetsItsOwnKeyAndNonceZero) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  Table table = small_table(1);
  auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
  ASSERT_TRUE(written);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
  ASSERT_TRUE(bundle);
  EXPECT_NE(bundle->body[0].header.capsule_id, bundle->body[1].header.capsule_id);
  EXPECT_EQ(nonce_of(bundle->body[1]), "000000000000000000000000");
}

// The service counts the window in whole seconds from its own clock, so a
// window that starts a second after the answer may already have started
// when a busy machine gets to the check: a start ten seconds ahead stays
// ahead of any such delay (the bounds to the instant are IdentityTokenTest's).
// A window that has ended stays ended.
TEST_F(WriteRoadTest, TokenRefreshFollowsTheWindow) {
  // `authenticates_again` also means the token is judged invalid right after the session opens.
  struct Case {
    const char* name;
    json settings;
    bool authenticates_again;
  };
  const Case cases[] = {
      {"window holds now", json::object(), false},
      {"ended a second ago", {{"token_not_after", -1}}, true},
      {"starts in ten seconds", {{"token_not_before", 10}}, true},
      {"not a token at all", {{"token", "opaque-text"}}, true},
  };
  for (const Case& c : cases) {
    // Runs the fixture's SetUp once per case. The check on `lines.front()` only makes sense if
    // each case's requests are recorded on their own.
    SetUp();
    service_->configure(c.settings);
    auto session = new_session();
    ASSERT_NE(session, nullptr) << c.name;
    EXPECT_EQ(session->is_token_valid(), !c.authenticates_again) << c.name;
    Table table = small_table(1);
    ASSERT_TRUE(session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config())) << c.name;
    const auto lines = request_lines();
    // The first recorded request is authenticate exactly when the write had to renew the token
    // before it could proceed.
    EXPECT_EQ(lines.front() == "POST /v1/domains/" + std::string(kDomain) + "/authenticate", c.authenticates_again)
        << c.name;
  }
}

// The nick values A, A, B, A form three runs: two A rows, one B row and a final A row. With the
// extras capsule, that makes four capsules. The second A run reuses the first A run's key, so it
// shares that capsule id.
TEST_F(WriteRoadTest, PeerDomainsByColumnGroupRunsAndLookEachNicknameUpOnce) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  Table table;
  table.columns = {capsule::Column{"nick", {}, false}, capsule::Column{"v", {}, false}};
  for (const char* nick : {"A", "A", "B", "A"}) {
    table.rows.push_back({capsule::DataElement{bytes(nick), {}}, capsule::DataElement{bytes("x"), {}}});
  }
  EncapsulateConfig config = write_config();
  config.subdomain_from = "nick";
  config.create_subdomains = true;
  auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, config);
  ASSERT_TRUE(written) << written.error().debug();
  const auto& ids = written->second.capsule_ids;
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], ids[3]);  // both A groups from one reused key

  std::vector<json> lookups;
  std::vector<json> creations;
  std::vector<json> capsule_creations;
  for (const json& r : requests()) {
    const std::string path = r["path"];
    // GET is a lookup of a peer domain by nickname and any other method creates one. A appears
    // only once although it has two runs.
    if (path.ends_with("/peer-domain")) (r["method"] == "GET" ? lookups : creations).push_back(r);
    if (path.ends_with("/capsules")) capsule_creations.push_back(r);
  }
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0]["query"], "nickname=A");
  EXPECT_EQ(lookups[1]["query"], "nickname=B");
  ASSERT_EQ(creations.size(), 2u);
  // A creation body has exactly four fields. The child alias is "c_" followed by 30 lowercase
  // letters or digits, 32 characters in all.
  const json create_body = json::parse(creations[0]["body"].get<std::string>());
  const std::string alias = create_body["importAliasForChild"];
  EXPECT_EQ(alias.size(), 32u);
  EXPECT_TRUE(alias.starts_with("c_"));
  EXPECT_TRUE(std::all_of(alias.begin() + 2, alias.end(), [](char c) { return std::islower(c) || std::isdigit(c); }));
  EXPECT_EQ(create_body["displayNameForChild"], "A");
  EXPECT_EQ(create_body["nicknames"], json::array({"A"}));
  EXPECT_EQ(create_body["linkAll"], true);
  EXPECT_EQ(create_body.size(), 4u);
  // Peer capsules are created in the peer domain under the own domain's context.
  ASSERT_EQ(capsule_creations.size(), 3u);
  EXPECT_EQ(capsule_creations[1]["query"], "writeContext=" + std::string(kDomain) + "%3A%3Actx");
  EXPECT_NE(capsule_creations[1]["path"], capsule_creations[0]["path"]);

  auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->header.domain_id, kDomain);
  EXPECT_EQ(bundle->body[0].header.domain_id, kDomain);
  EXPECT_NE(bundle->body[1].header.domain_id, kDomain);
  // Capsule 3 is the last A run, with one row, and it keeps the nick column alongside v.
  auto third = bundle->body[3].unseal(capsule::SecretBytes(issued_key(bundle->body[3].header)), "", false);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->body.rows.size(), 1u);
  EXPECT_EQ(third->body.columns.size(), 2u);
}

// A fixed subdomain overrides subdomain_from. Both capsules, extras included, land in the same
// peer domain, while the bundle header keeps the session's domain.
TEST_F(WriteRoadTest, OnePeerDomainTakesTheWholeWrite) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  Table table = small_table();
  EncapsulateConfig config = write_config();
  config.subdomain = "peer";
  config.subdomain_from = "name";  // ignored
  config.create_subdomains = true;
  auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, config);
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(written->second.capsule_ids.size(), 2u);
  auto bundle = capsule::CapsuleBundle::import_from_bytes(written->first);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->header.domain_id, kDomain);
  EXPECT_NE(bundle->body[0].header.domain_id, kDomain);
  EXPECT_EQ(bundle->body[0].header.domain_id, bundle->body[1].header.domain_id);
}

// When the target domain is given by id, a context without "::" is prefixed with "<that
// domain>::", which gives "dm-...::" even for an empty context. A context that already contains
// "::" is sent unchanged.
TEST_F(WriteRoadTest, AWriteIntoADomainGivenByIdQualifiesTheContextWithThatDomain) {
  const std::string other = "dm-BBBBBBBBBBB";
  struct Case {
    std::string context;
    std::string sent_to_creation;  // URL-encoded
  };
  const Case cases[] = {
      {"ctx", other + "%3A%3Actx"},
      {"", other + "%3A%3A"},
      {"::ctx", "%3A%3Actx"},
      {"ctx::", "ctx%3A%3A"},
      {"a::b", "a%3A%3Ab"},
  };
  for (const Case& c : cases) {
    SetUp();
    service_->configure({{"required_hooks", json::array({{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}})}});
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    Table table = small_table(1);
    // Returns the bundle itself rather than bytes. Its header keeps the session's domain while
    // each capsule belongs to `other`.
    auto bundle = session->encapsulate(other, table.columns, table.rows, {}, write_config(c.context));
    ASSERT_TRUE(bundle) << c.context << ": " << bundle.error().debug();
    EXPECT_EQ(bundle->header.domain_id, kDomain) << c.context;
    ASSERT_EQ(bundle->body.size(), 2u);
    for (const auto& sealed : bundle->body) EXPECT_EQ(sealed.header.domain_id, other) << c.context;

    std::vector<std::string> creations;
    std::vector<std::string> hook_calls;
    for (const json& r : requests()) {
      const std::string path = r["path"];
      // Every request, authentication included, goes under the target domain's path.
      EXPECT_TRUE(path.starts_with("/v1/domains/" + other + "/")) << path;
      // A request recorded without a query yields a non-string, which is treated here as an empty
      // query.
      const std::string query = r["query"].is_string() ? r["query"].get<std::string>() : "";
      if (path.ends_with("/capsules")) creations.push_back(query);
      if (path.ends_with("/invoke")) hook_calls.push_back(query);
    }
    const std::string created = "writeContext=" + c.sent_to_creation;
    // Two creations, one for extras and one for data, each carrying the same qualified context.
    EXPECT_EQ(creations, (std::vector<std::string>{created, created})) << c.context;
    // The hooks get the name as the caller gave it.
    ASSERT_EQ(hook_calls.size(), 2u) << c.context;
    // The expected hook query is the caller's context URL-encoded, so an empty context gives
    // "writeContext=".
    const std::string encoded = api::apis::urlencode(c.context);
    EXPECT_EQ(hook_calls[0], "writeContext=" + encoded) << c.context;
  }
}

TEST_F(WriteRoadTest, EncapsulateToFileReturnsTheFileSize) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // The process id keeps this path apart from other test processes running at the same time.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("session-write-" + std::to_string(getpid()));
  Table table = small_table();
  auto written = session->encapsulate_to_local_file(table.columns, table.rows, {}, write_config(), path.string());
  ASSERT_TRUE(written) << written.error().debug();
  // `first` is the number of bytes written, and it must match the file's size on disk.
  EXPECT_EQ(written->first, std::filesystem::file_size(path));
  EXPECT_EQ(written->second.capsule_ids.size(), 2u);
  std::filesystem::remove(path);

  // Writing into a directory that does not exist fails with a CapsuleError whose message begins
  // with the save-failure text.
  auto failed = session->encapsulate_to_local_file(table.columns, table.rows, {}, write_config(),
                                                   "/nonexistent-dir/bundle.bin");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("CapsuleError: Failed to save bundle to file: "))
      << failed.error().display();
}

}  // namespace
}  // namespace solvantrix::session::testing
