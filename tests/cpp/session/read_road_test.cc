/*
 * Tests the read path of a session against the fake service. Each test writes a table with
 * `encapsulate_to_bytes`, opens the resulting bundle with `from_raw` or `open`, and reads it. It
 * then compares the returned cell texts and span tags, and the access-log bodies found in the
 * service journal. `SetUp` gives every test the tag-and-parameter policy, and some tests configure
 * another policy, logging switch or hook before creating their session. `clear_journal` comes
 * before each checked read, so `log_bodies` and `requests` see only that read's traffic.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "read_support.h"
#include "session/capsule_creation.h"
#include "session/hooks.h"
#include "service_session.h"

namespace solvantrix::session::testing {
namespace {

using nlohmann::json;

// Both roads through the session under tests/policies/tag_params_policy.wat,
// which decides from the tags and the read parameters.
class ReadRoadTest : public ServiceSessionTest {
 protected:
  // The base fixture is set up first; only then is the service given the policy that each test
  // here starts from.
  void SetUp() override {
    ServiceSessionTest::SetUp();
    service_->configure({{"policy_assembly", policy_file_base64("tag_params_policy.wat")}});
  }

  // name (column tag pii), class, note; Bob's class is secret.
  static Table people() {
    Table table;
    table.columns = {capsule::Column{"name", {capsule_tag("pii", "name")}, false}, capsule::Column{"class", {}, false},
                     capsule::Column{"note", {}, false}};
    // Ann has an empty class and a note whose first six bytes carry a public span. Bob's one-byte
    // class carries classification=secret, which denies his record unless the read raises
    // clearance.
    table.rows = {
        {capsule::DataElement{bytes("Ann"), {}}, capsule::DataElement{bytes(""), {}},
         capsule::DataElement{bytes("public note"), {{capsule_tag("public", "1"), 0, 6}}}},
        {capsule::DataElement{bytes("Bob"), {}}, capsule::DataElement{bytes("S"), {{capsule_tag("classification", "secret"), 0, 1}}},
         capsule::DataElement{bytes("hidden"), {}}},
    };
    return table;
  }

  // The tests expect `extra_data()` of the opened capsule to be "note", the second argument given
  // to `write_config`.
  capsule::Bytes write(Session& session, std::vector<api::models::Tag> capsule_tags = {}) {
    Table table = people();
    auto written =
        session.encapsulate_to_bytes(table.columns, table.rows, std::move(capsule_tags), write_config("w", "note"));
    // On failure this returns an empty bundle, so the caller's following `from_raw` assertion
    // fails instead of the test dereferencing a failed result.
    EXPECT_TRUE(written) << written.error().debug();
    return written ? written->first : capsule::Bytes{};
  }

  // Only requests whose path ends in "/log" are kept, in journal order, with each body parsed as
  // JSON.
  std::vector<json> log_bodies() const {
    std::vector<json> out;
    for (const json& r : requests()) {
      if (r["path"].get<std::string>().ends_with("/log")) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
};

TEST_F(ReadRoadTest, EveryDecisionOnARealEvaluation) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // The owner=hr capsule-wide tag is active over every span, so it shows up in whichever summary
  // its spans land in.
  const capsule::Bytes bundle = write(*session, {service_tag("owner", "hr")});
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->capsule.extra_data(), "note");

  // `returned`, `filtered`, `redacted` and `tokenized` are what the single log entry of the case
  // must report; the tag names are compared in order.
  struct Case {
    std::string name;
    ReadParameters read_parameters;
    Texts rows;
    int returned;
    int filtered;
    std::vector<std::string> redacted, tokenized;
  };
  // With no parameters Ann's name is redacted and Bob's record is denied, giving 1 returned and 1
  // filtered. Support purpose plus secret clearance returns names as tokens and lifts the denial,
  // giving 2 and 0.
  const std::vector<Case> cases = {
      {"names redacted, the secret record denied",
       {},
       {{"{redacted}", "", "public note"}},
       1,
       1,
       {"owner", "pii"},
       {}},
      {"support may see names as tokens; clearance lifts the denial",
       {{"purpose", "support"}, {"clearance", "secret"}},
       {{"Ann", "", "public note"}, {"Bob", "S", "hidden"}},
       2,
       0,
       {},
       {"owner", "pii"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty journal, so exactly one log body must belong to its read.
    clear_journal();
    auto read = opened->capsule.read_all(c.read_parameters);
    ASSERT_TRUE(read) << c.name << ": " << read.error().debug();
    EXPECT_EQ(texts(read->records), c.rows) << c.name;
    ASSERT_EQ(read->columns.size(), 3u);
    ASSERT_EQ(read->capsule_tags.size(), 1u);
    EXPECT_EQ(read->capsule_tags[0].name, "owner");

    const std::vector<json> logs = log_bodies();
    ASSERT_EQ(logs.size(), 1u) << c.name;
    // The entry is tied to the capsule by the open token of the first opened capsule.
    EXPECT_EQ(logs[0]["openToken"], opened->capsule.capsules()[0].second.body.open_token);
    const json& info = logs[0]["entry"]["readInfo"];
    EXPECT_EQ(info["returnedRecords"], c.returned) << c.name;
    EXPECT_EQ(info["filteredRecords"], c.filtered) << c.name;
    // The logged parameters are the JSON form of exactly the read parameters passed in.
    EXPECT_EQ(info["parameters"], json(c.read_parameters)) << c.name;
    const auto names = [](const json& summary) {
      std::vector<std::string> out;
      for (const json& entry : summary["uniqueTags"]) out.push_back(entry["tag"]["name"]);
      return out;
    };
    EXPECT_EQ(names(info["redactedTags"]), c.redacted) << c.name;
    EXPECT_EQ(names(info["tokenizedTags"]), c.tokenized) << c.name;
  }
  // The public span of the note and the rest of it: allowed and unmatched.
  auto read = opened->capsule.read_all({});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(span_tag_texts(read->records, 0, 2),
            (std::vector<std::string>{"public=1@0:6", "owner=hr@0:6", "owner=hr@6:11"}));
}

// Python's read_all wants no span tags; everything else, the access log
// entry included, must be what read_all gives.
TEST_F(ReadRoadTest, ReadingWithoutSpanTagsGivesAndLogsTheSame) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session, {service_tag("owner", "hr")});
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  // No parameters, support with clearance, and support alone are the three decision outcomes
  // compared between the two read calls.
  const std::vector<ReadParameters> parameters = {
      {}, {{"purpose", "support"}, {"clearance", "secret"}}, {{"purpose", "support"}}};
  for (const ReadParameters& p : parameters) {
    clear_journal();
    // Both reads log, so the journal ends with two bodies, and the second must equal the first.
    auto full = opened->capsule.read_all(p);
    ASSERT_TRUE(full) << full.error().debug();
    auto plain = opened->capsule.read_all_without_span_tags(p);
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_EQ(texts(plain->records), texts(full->records));
    EXPECT_FALSE(plain->records.has_span_tags());
    // Only the full read carries span tags; texts, capsule tags and column count must match.
    EXPECT_TRUE(full->records.has_span_tags());
    EXPECT_EQ(plain->capsule_tags, full->capsule_tags);
    ASSERT_EQ(plain->columns.size(), full->columns.size());
    const std::vector<json> logs = log_bodies();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], logs[0]);
  }
}

TEST_F(ReadRoadTest, ACapsuleWideTagCanDenyTheWholeCapsule) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // A capsule-wide classification=top_secret denies the whole capsule even with secret clearance,
  // and no log entry is sent.
  const capsule::Bytes bundle = write(*session, {service_tag("classification", "top_secret")});
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  clear_journal();
  auto read = opened->capsule.read_all({{"clearance", "secret"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().debug(), R"(CapsuleError("policy denied access to capsule"))");
  EXPECT_TRUE(log_bodies().empty());
}

TEST_F(ReadRoadTest, ReadLoggingSwitchedOffByTheReadContext) {
  // The logging switch is configured before the session is made; `requests()` staying empty shows
  // the read made no service call at all.
  service_->configure({{"disable_read_logging", true}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto opened = session->from_raw(write(*session), "quiet");
  ASSERT_TRUE(opened) << opened.error().debug();
  clear_journal();
  auto read = opened->capsule.read_all({});
  ASSERT_TRUE(read) << read.error().debug();
  // The result is the same as a logged read without parameters: only Ann's row, name redacted.
  EXPECT_EQ(texts(read->records), (Texts{{"{redacted}", "", "public note"}}));
  EXPECT_TRUE(requests().empty());
}

// Equal pii span tags over parts of one cell, under a policy that redacts
// pii: every byte that one of them covers stays covered, whichever of them
// ends first.
TEST_F(ReadRoadTest, OverlappingEqualSpanTagsKeepTheirBytesRedacted) {
  service_->configure({{"policy_assembly", policy_file_base64("read_policy.wat")}});
  // The text is 32 bytes long. Row one tags 0:32 and 0:4; row two tags 0:12 and 5:32, which
  // overlap on 5:12 and together cover the cell.
  const std::string address = "John Smith, 12 Main St, 555-0100";
  const capsule::CapsuleTag pii = capsule_tag("pii", "x");
  const std::vector<capsule::Column> columns = {capsule::Column{"contact", {}, false}};
  auto session = new_session();
  ASSERT_NE(session, nullptr);

  // Written by the caller: the whole cell and its first word; two
  // overlapping halves.
  const std::vector<std::vector<capsule::DataElement>> rows = {
      {capsule::DataElement{bytes(address), {{pii, 0, 32}, {pii, 0, 4}}}},
      {capsule::DataElement{bytes(address), {{pii, 0, 12}, {pii, 5, 32}}}},
  };
  auto written = session->encapsulate_to_bytes(columns, rows, {}, write_config("w"));
  ASSERT_TRUE(written) << written.error().debug();
  auto opened = session->from_raw(written->first, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  auto read = opened->capsule.read_all_without_span_tags({});
  ASSERT_TRUE(read) << read.error().debug();
  // Each fully covered cell collapses into a single redaction marker, whichever tag ends first.
  EXPECT_EQ(texts(read->records), (Texts{{"{redacted}"}, {"{redacted}"}}));

  // Tagged by a data-tagging hook with three overlapping spans of the name.
  json span_tags = json::array();
  // The spans 0:4, 3:8 and 7:12 chain across "John Smith, " (bytes 0 to 12), each one overlapping
  // the next.
  for (const auto& [start, end] : std::vector<std::pair<int, int>>{{0, 4}, {3, 8}, {7, 12}}) {
    span_tags.push_back({{"start", start},
                         {"end", end},
                         {"tags", json::array({{{"name", "pii"}, {"value", "x"}, {"type", "string"},
                                                {"source", "finder"}, {"hook_version", "2.0.0"}}})}});
  }
  const json element = {{"capsuleTags", json::array()}, {"spanTags", span_tags}};
  // The finder hook is required in sync mode, and its scripted response gives one record with one
  // element carrying the three spans. The `hook_version` of each tag matches the response version.
  service_->configure({{"required_hooks", json::array({{{"hook", "finder"}, {"constraint", ""}, {"mode", "sync"}}})},
                       {"hook_response",
                        {{"finder", {{"version", "2.0.0"},
                                     {"records", json::array({{{"elements", json::array({element})}}})}}}}}});
  // The cell is written with no tags of its own, so every pii span comes from the hook.
  written = session->encapsulate_to_bytes(columns, {{capsule::DataElement{bytes(address), {}}}}, {}, write_config("w"));
  ASSERT_TRUE(written) << written.error().debug();
  opened = session->from_raw(written->first, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  read = opened->capsule.read_all({});
  ASSERT_TRUE(read) << read.error().debug();
  // Bytes 0 to 12 become one marker, and the rest, "12 Main St, 555-0100", is returned as written.
  EXPECT_EQ(texts(read->records), (Texts{{"{redacted}12 Main St, 555-0100"}}));
}

// The order of a bundle's capsules is not authenticated: a bundle whose
// first capsule is not in the extras form is refused whole, rather than a
// data capsule's first cell being returned, unpoliced and unlogged, as the
// extra text.
TEST_F(ReadRoadTest, ABundleReorderedSoThatADataCapsuleComesFirstIsRefused) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // A written bundle holds the extras capsule first and the data capsule second.
  const capsule::Bytes written = write(*session);
  auto imported = capsule::CapsuleBundle::import_from_bytes(written);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->body.size(), 2u);
  const capsule::SealedCapsule extras = imported->body[0];
  const capsule::SealedCapsule data = imported->body[1];

  struct Case {
    std::string name;
    std::vector<capsule::SealedCapsule> capsules;
  };
  // Data before extras, and data twice, both put a data capsule in first place.
  const std::vector<Case> cases = {{"data, extras", {data, extras}}, {"data, data", {data, data}}};
  for (const Case& c : cases) {
    capsule::CapsuleBundle reordered = capsule::CapsuleBundle::create(imported->header.domain_id);
    for (const capsule::SealedCapsule& sealed : c.capsules) reordered.add_capsule(sealed);
    clear_journal();
    // `open` is given the rebuilt bundle object directly; it must fail before any read or log.
    auto opened = session->open(std::move(reordered), "reader");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, SessionErrorKind::CapsuleError) << c.name;
    EXPECT_TRUE(opened.error().message.starts_with("the bundle's first capsule is not an extras capsule"))
        << c.name << ": " << opened.error().message;
    EXPECT_TRUE(log_bodies().empty()) << c.name;
  }

  // In its written order the same bundle opens.
  auto opened = session->from_raw(written, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->capsule.extra_data(), "note");
}

// The extras capsule of a real write, changed in one point at a time and
// sealed again with its own key, then put before the write's data capsule.
// Each change alone makes it something the write road never makes, so the
// bundle is refused; the forms the write road does make under a structure
// classifier (its key tag on the column, once or more) open.
TEST_F(ReadRoadTest, AFirstCapsuleOffTheExtrasFormInAnySinglePointIsRefused) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto imported = capsule::CapsuleBundle::import_from_bytes(write(*session));
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->body.size(), 2u);
  const capsule::SealedCapsule& extras = imported->body[0];
  // The extras capsule is unsealed with the key issued for its header, so it can be changed and
  // sealed again under the same key.
  const capsule::Bytes key = issued_key(extras.header);
  auto unsealed = extras.unseal(capsule::SecretBytes(capsule::BytesView(key)), "", false);
  ASSERT_TRUE(unsealed) << unsealed.error().display();
  const capsule::CapsuleBody original = unsealed->body;
  ASSERT_EQ(original.columns.size(), 1u);

  using Body = capsule::CapsuleBody;
  const auto cell = [](std::string_view text) { return capsule::DataElement{bytes(text), {}}; };
  // This is the key tag a structure classifier puts on the extras column; alone, once or twice, it
  // still opens.
  const capsule::CapsuleTag key_tag = column_key_tag(kExtrasColumn);
  struct Case {
    std::string name;
    std::function<void(Body&)> change;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"as written", [](Body&) {}, true},
      {"the classifier's key tag", [&](Body& b) { b.columns[0].tags = {key_tag}; }, true},
      {"the classifier's key tag twice", [&](Body& b) { b.columns[0].tags = {key_tag, key_tag}; }, true},
      {"another column name", [](Body& b) { b.columns[0].name = "solvantrix_extras_v1"; }, false},
      {"a second column", [](Body& b) { b.columns.push_back(capsule::Column{"more", {}, true}); }, false},
      {"a second row", [&](Body& b) { b.rows.push_back({cell("more")}); }, false},
      {"a second cell", [&](Body& b) { b.rows[0].push_back(cell("more")); }, false},
      {"a span tag", [](Body& b) { b.rows[0][0].tags.own().push_back({capsule_tag("public"), 0, 1}); }, false},
      {"classification not skipped", [](Body& b) { b.columns[0].skip_classification = false; }, false},
      {"a capsule-wide tag", [](Body& b) { b.capsule_tags.push_back(capsule_tag("owner")); }, false},
      {"a column tag of the caller's", [](Body& b) { b.columns[0].tags = {capsule_tag("pii")}; }, false},
      {"the key tag of another column", [](Body& b) { b.columns[0].tags = {column_key_tag("note")}; }, false},
      {"the key tag beside another tag", [&](Body& b) { b.columns[0].tags = {key_tag, capsule_tag("pii")}; }, false},
  };
  // The nonce is bumped before each seal, so every resealed capsule uses a different nonce.
  std::array<std::uint8_t, capsule::kNonceSize> nonce{};
  for (const Case& c : cases) {
    // Each case changes a fresh copy of the original body under the original header.
    capsule::Capsule changed{extras.header, original};
    c.change(changed.body);
    ++nonce[0];
    auto resealed = changed.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
    ASSERT_TRUE(resealed) << c.name;
    capsule::CapsuleBundle bundle = capsule::CapsuleBundle::create(imported->header.domain_id);
    // The changed extras capsule goes first, followed by the unchanged data capsule of the same
    // write.
    bundle.add_capsule(std::move(*resealed));
    bundle.add_capsule(imported->body[1]);
    clear_journal();
    auto opened = session->open(std::move(bundle), "reader");
    // Opening cases must still yield "note" as extra data.
    if (c.opens) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().debug();
      EXPECT_EQ(opened->capsule.extra_data(), "note") << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, SessionErrorKind::CapsuleError) << c.name;
    EXPECT_TRUE(opened.error().message.starts_with("the bundle's first capsule is not an extras capsule"))
        << c.name << ": " << opened.error().message;
    EXPECT_TRUE(log_bodies().empty()) << c.name;
  }
}

// Whatever a tag value or a read parameter holds, the policy gets valid JSON
// that carries it unchanged: tests/policies/echo_value.wat hands the value
// back as its decision, which the strict JSON reader reads back, and which
// comes back in the failure's text.
TEST_F(ReadRoadTest, ThePolicyInputCarriesAnyValueUnchanged) {
  service_->configure({{"policy_assembly", policy_file_base64("echo_value.wat")}});
  using std::string_literals::operator""s;
  // The value holds backslash, quote, an embedded NUL, control bytes, DEL, multi-byte UTF-8 and a
  // slash. The `s` suffix keeps the NUL and everything after it in the string.
  const std::string value = "back\\slash \"quoted\" nul\0 \x01\x1f\b\f\n\r\t del\x7f \xC3\xA9 \xE2\x80\xA8 /"s;
  const std::vector<capsule::Column> columns = {capsule::Column{"c", {}, false}};
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  // The policy answers the echoed value as a decision type, so the failure text is this prefix
  // plus the value, byte for byte.
  const std::string expected = "unknown policy type " + value;

  // First the value travels as a span tag value over the whole three-byte cell.
  auto tagged = session->encapsulate_to_bytes(
      columns, {{capsule::DataElement{bytes("abc"), {{capsule_tag("echo", value), 0, 3}}}}}, {}, write_config("w"));
  ASSERT_TRUE(tagged) << tagged.error().debug();
  auto opened = session->from_raw(tagged->first, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  auto read = opened->capsule.read_all({});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SessionErrorKind::OPAError);
  EXPECT_EQ(read.error().message, expected);

  // Then the same value travels as a read parameter on an untagged cell.
  auto plain = session->encapsulate_to_bytes(columns, {{capsule::DataElement{bytes("abc"), {}}}}, {}, write_config("w"));
  ASSERT_TRUE(plain) << plain.error().debug();
  opened = session->from_raw(plain->first, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  read = opened->capsule.read_all({{"echo", value}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SessionErrorKind::OPAError);
  EXPECT_EQ(read.error().message, expected);
  // Without the value the policy finds nothing to echo.
  read = opened->capsule.read_all({});
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(texts(read->records), (Texts{{"abc"}}));
}

}  // namespace
}  // namespace solvantrix::session::testing
