#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_session.h"

namespace solvantrix::session::testing {
namespace {

using nlohmann::json;

// Both roads through the session under tests/policies/tag_params_policy.wat,
// which decides from the tags and the read parameters.
class ReadRoadTest : public ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    service_->configure({{"policy_assembly", policy_file_base64("tag_params_policy.wat")}});
  }

  // name (column tag pii), class, note; Bob's class is secret.
  static Table people() {
    Table table;
    table.columns = {capsule::Column{"name", {capsule_tag("pii", "name")}, false}, capsule::Column{"class", {}, false},
                     capsule::Column{"note", {}, false}};
    table.rows = {
        {capsule::DataElement{bytes("Ann"), {}}, capsule::DataElement{bytes(""), {}},
         capsule::DataElement{bytes("public note"), {{capsule_tag("public", "1"), 0, 6}}}},
        {capsule::DataElement{bytes("Bob"), {}}, capsule::DataElement{bytes("S"), {{capsule_tag("classification", "secret"), 0, 1}}},
         capsule::DataElement{bytes("hidden"), {}}},
    };
    return table;
  }

  capsule::Bytes write(Session& session, std::vector<api::models::Tag> capsule_tags = {}) {
    Table table = people();
    auto written =
        session.encapsulate_to_bytes(table.columns, table.rows, std::move(capsule_tags), write_config("w", "note"));
    EXPECT_TRUE(written) << written.error().debug();
    return written ? written->first : capsule::Bytes{};
  }

  std::vector<json> log_bodies() const {
    std::vector<json> out;
    for (const json& r : requests()) {
      if (r["path"].get<std::string>().ends_with("/log")) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
};

std::vector<std::vector<std::string>> texts(const std::vector<std::vector<capsule::Bytes>>& data) {
  std::vector<std::vector<std::string>> out;
  for (const auto& record : data) {
    out.emplace_back();
    for (const capsule::Bytes& b : record) out.back().push_back(text(b));
  }
  return out;
}

using Texts = std::vector<std::vector<std::string>>;

TEST_F(ReadRoadTest, EveryDecisionOnARealEvaluation) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session, {service_tag("owner", "hr")});
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->capsule.extra_data(), "note");

  struct Case {
    std::string name;
    ReadParameters read_parameters;
    Texts rows;
    int returned;
    int filtered;
    std::vector<std::string> redacted, tokenized;
  };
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
    clear_journal();
    auto read = opened->capsule.read_all(c.read_parameters);
    ASSERT_TRUE(read) << c.name << ": " << read.error().debug();
    EXPECT_EQ(texts(read->data), c.rows) << c.name;
    ASSERT_EQ(read->columns.size(), 3u);
    ASSERT_EQ(read->capsule_tags.size(), 1u);
    EXPECT_EQ(read->capsule_tags[0].name, "owner");

    const std::vector<json> logs = log_bodies();
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0]["openToken"], opened->capsule.capsules()[0].second.body.open_token);
    const json& info = logs[0]["entry"]["readInfo"];
    EXPECT_EQ(info["returnedRecords"], c.returned) << c.name;
    EXPECT_EQ(info["filteredRecords"], c.filtered) << c.name;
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
  ASSERT_EQ(read->span_tags.size(), 1u);
  std::vector<std::string> note_tags;
  for (const capsule::SpanTag& t : read->span_tags[0][2]) {
    note_tags.push_back(t.tag.name + "@" + std::to_string(t.start) + ":" + std::to_string(t.end));
  }
  EXPECT_EQ(note_tags, (std::vector<std::string>{"public@0:6", "owner@0:6", "owner@6:11"}));
}

// Python's read_all wants no span tags; everything else, the access log
// entry included, must be what read_all gives.
TEST_F(ReadRoadTest, ReadingWithoutSpanTagsGivesAndLogsTheSame) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const capsule::Bytes bundle = write(*session, {service_tag("owner", "hr")});
  auto opened = session->from_raw(bundle, "reader");
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::vector<ReadParameters> parameters = {
      {}, {{"purpose", "support"}, {"clearance", "secret"}}, {{"purpose", "support"}}};
  for (const ReadParameters& p : parameters) {
    clear_journal();
    auto full = opened->capsule.read_all(p);
    ASSERT_TRUE(full) << full.error().debug();
    auto plain = opened->capsule.read_all_without_span_tags(p);
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_EQ(texts(plain->data), texts(full->data));
    EXPECT_TRUE(plain->span_tags.empty());
    EXPECT_FALSE(full->span_tags.empty());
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
  service_->configure({{"disable_read_logging", true}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  auto opened = session->from_raw(write(*session), "quiet");
  ASSERT_TRUE(opened) << opened.error().debug();
  clear_journal();
  auto read = opened->capsule.read_all({});
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(texts(read->data), (Texts{{"{redacted}", "", "public note"}}));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace solvantrix::session::testing
