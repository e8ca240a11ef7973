/*
 * Tests reading on its own, without a live session. The first group passes single capsules to
 * `process_capsule`, using the sealed-then-unsealed form from `testing::compact` and engines built
 * from the policy sources. It checks returned texts and span tags, record counts, tag summaries,
 * the engine's evaluation and cache counts, and failure messages. The `ReadAll` group builds a
 * `SessionCapsule` straight from opened capsules that share one engine and reads it against a fake
 * service started once per suite. There it checks the access-log requests, elided tag summaries,
 * failures part-way through, and capsules with logging disabled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "read_support.h"
#include "session/session_capsule.h"
#include "session/timeout.h"
#include "support/fake_service.h"

namespace solvantrix::session {
namespace {

using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using testing::tag;
using testing::text_bytes;
using testing::text_of;

// The domain is placed in every capsule header and in the expected log paths.
constexpr std::string_view kDomain = "dm-AAAAAAAAAAA";

// Each letter gives a distinct id: "ca-" followed by 22 copies of the letter.
std::string capsule_id(char c) { return "ca-" + std::string(22, c); }

DataElement cell(std::string_view text, std::vector<SpanTag> tags = {}) { return DataElement{text_bytes(text), std::move(tags)}; }
// A cell whose one tag covers all of it.
DataElement tagged(std::string_view text, CapsuleTag t) {
  // The span runs from 0 to the text length; for example, "hi" gets 0:2.
  return DataElement{text_bytes(text), {SpanTag{std::move(t), 0, text.size()}}};
}

// Every capsule gets key id 1 and the open token "ot-" plus its letter, which the log tests expect
// back as `openToken`.
capsule::Capsule make_capsule(char id, std::vector<Column> columns, std::vector<std::vector<DataElement>> rows,
                              std::vector<CapsuleTag> capsule_tags = {}, bool disable_read_logging = false) {
  capsule::Capsule c;
  c.header.domain_id = std::string(kDomain);
  c.header.capsule_id = capsule_id(id);
  c.header.key_id = 1;
  c.body.columns = std::move(columns);
  c.body.rows = std::move(rows);
  c.body.capsule_tags = std::move(capsule_tags);
  c.body.open_token = std::string("ot-") + id;
  c.body.disable_read_logging = disable_read_logging;
  return c;
}

// make_capsule as the read road holds it once opened.
capsule::CompactCapsule opened(char id, std::vector<Column> columns, std::vector<std::vector<DataElement>> rows,
                               std::vector<CapsuleTag> capsule_tags = {}, bool disable_read_logging = false) {
  return testing::compact(
      make_capsule(id, std::move(columns), std::move(rows), std::move(capsule_tags), disable_read_logging));
}

using testing::span_tag_texts;
using testing::texts;
using testing::Texts;

// A returned cell's span tags, sorted.
std::vector<std::string> tag_texts(const ReturnedRecords& records, std::size_t record, std::size_t cell) {
  // Sorting makes the comparison independent of the order in which the spans come back.
  std::vector<std::string> out = span_tag_texts(records, record, cell);
  std::sort(out.begin(), out.end());
  return out;
}

// A tag summary's unique tags as "name=value x count", sorted.
std::vector<std::string> summary_texts(const TagCounter& counter) {
  std::vector<std::string> out;
  // Each unique tag is rendered as name=value with its count, for example "pii=name x3".
  for (const auto& [t, count] : counter.summary().unique_tags) {
    out.push_back(t.name + "=" + t.value + " x" + std::to_string(count));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<ProcessedCapsule> process(const capsule::Capsule& capsule, const ReadParameters& read_parameters,
                                 PolicyEngine& engine) {
  // `SpanTagOutput::kReturn` asks for span tags in the result, which the tests below inspect.
  return process_capsule(testing::compact(capsule), read_parameters, engine, ReturnedRecords(SpanTagOutput::kReturn));
}

// Columns: name (pii), class, note. Policy: tests/policies/tag_params_policy.wat.
std::vector<Column> people_columns() {
  return {Column{"name", {tag("pii", "name")}, false}, Column{"class", {}, false}, Column{"note", {}, false}};
}

TEST(ProcessCapsule, DeniedRecordsAreLeftOutButTheirRenderedTagsCount) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("tag_params_policy.wat"));
  ASSERT_NE(engine, nullptr);
  const capsule::Capsule capsule = make_capsule(
      'A', people_columns(),
      {{cell("Ann"), cell(""), tagged("hi", tag("public", "1"))},
       {cell("Bob"), tagged("S", tag("classification", "secret")), cell("never read")},
       {cell("Cy"), cell("x"), cell("")}});
  // With no parameters, Bob's secret class denies his record, and Ann's and Cy's names are
  // redacted.
  Result<ProcessedCapsule> out = process(capsule, {}, *engine);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(texts(out->records), (Texts{{"{redacted}", "", "hi"}, {"{redacted}", "x", ""}}));
  ASSERT_EQ(out->records.size(), 2u);
  // The span 0:10 is the length of "{redacted}", so returned positions refer to the returned text,
  // not the stored name.
  EXPECT_EQ(tag_texts(out->records, 0, 0), std::vector<std::string>{"pii=name@0:10"});
  EXPECT_TRUE(out->records.span_tags(0, 1).empty());
  EXPECT_EQ(tag_texts(out->records, 0, 2), std::vector<std::string>{"public=1@0:2"});
  EXPECT_EQ(out->metadata.allowed_records, 2);
  EXPECT_EQ(out->metadata.filtered_records, 1);
  // Bob's name was rendered before his record was denied: it still counts.
  EXPECT_EQ(summary_texts(out->metadata.redacted_span_tags), std::vector<std::string>{"pii=name x3"});
  EXPECT_EQ(summary_texts(out->metadata.allowed_span_tags), std::vector<std::string>{"public=1 x1"});
  EXPECT_TRUE(summary_texts(out->metadata.tokenized_span_tags).empty());

  // A read parameter turns the same data into tokens and lifts the denial.
  out = process(capsule, {{"purpose", "support"}, {"clearance", "secret"}}, *engine);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(texts(out->records), (Texts{{"Ann", "", "hi"}, {"Bob", "S", "never read"}, {"Cy", "x", ""}}));
  EXPECT_EQ(out->metadata.allowed_records, 3);
  EXPECT_EQ(out->metadata.filtered_records, 0);
  EXPECT_EQ(summary_texts(out->metadata.tokenized_span_tags), std::vector<std::string>{"pii=name x3"});
  EXPECT_EQ(summary_texts(out->metadata.allowed_span_tags),
            (std::vector<std::string>{"classification=secret x1", "public=1 x1"}));
}

TEST(ProcessCapsule, NothingDeniedReturnsEveryRecord) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  // Four columns by three rows gives twelve cells with equal text and no tags, so every span asks
  // the same request.
  std::vector<Column> columns(4, Column{"c", {}, false});
  std::vector<std::vector<DataElement>> rows(3, std::vector<DataElement>(4, cell("abc")));
  Result<ProcessedCapsule> out = process(make_capsule('B', columns, rows), {}, *engine);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->metadata.allowed_records, 3);
  EXPECT_EQ(out->metadata.filtered_records, 0);
  EXPECT_EQ(out->records.size(), 3u);
  EXPECT_TRUE(summary_texts(out->metadata.allowed_span_tags).empty());
  // Twelve equal requests: one evaluation.
  EXPECT_EQ(engine->stats().evaluations, 1u);
  EXPECT_EQ(engine->stats().cache_hits, 11u);
}

TEST(ProcessCapsule, EmptyCellsAndCapsulesNeedNoPolicy) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  Result<ProcessedCapsule> out =
      process(make_capsule('C', people_columns(), {{cell(""), cell("")}}), {}, *engine);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(texts(out->records), (Texts{{"", ""}}));
  EXPECT_TRUE(out->records.span_tags(0, 0).empty());
  out = process(make_capsule('C', people_columns(), {}), {}, *engine);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->metadata.allowed_records, 0);
  EXPECT_EQ(out->metadata.filtered_records, 0);
  // Neither the empty cells nor the capsule with no rows asked the engine anything.
  EXPECT_EQ(engine->stats().evaluations + engine->stats().cache_hits, 0u);
}

TEST(ProcessCapsule, Failures) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::vector<std::vector<DataElement>> rows;
    SessionError error;
  };
  // A fourth cell under three columns fails at index 3, a top_secret tag denies the capsule, and
  // an allowed span past a five-byte cell fails. A span starting at the largest offset and ending
  // at 1 is reported low end first.
  const std::vector<Case> cases = {
      {"more cells than columns",
       {{cell("a"), cell("b"), cell("c")}, {cell("a"), cell("b"), cell("c"), cell("d")}},
       {SessionErrorKind::CapsuleError, "no column item at index 3"}},
      {"deny capsule",
       {{cell("a")}, {cell("a"), tagged("b", tag("top_secret"))}},
       {SessionErrorKind::CapsuleError, "policy denied access to capsule"}},
      {"an allowed span tag past the cell's end",
       {{cell("abcde", {SpanTag{tag("public"), 2, 50}})}},
       {SessionErrorKind::OPAError, "Span is out of bounds. Data element: [0:5], span: [2:50]"}},
      {"a span tag at the largest offset",
       {{cell("abcde", {SpanTag{tag("public"), max, 1}})}},
       {SessionErrorKind::OPAError, "Span is out of bounds. Data element: [0:5], span: [1:18446744073709551615]"}},
  };
  // Every case uses three untagged columns.
  const std::vector<Column> plain(3, Column{"c", {}, false});
  for (const Case& c : cases) {
    Result<ProcessedCapsule> out = process(make_capsule('D', plain, c.rows), {}, *engine);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  // Redacted, the same span past the end renders.
  Result<ProcessedCapsule> out =
      process(make_capsule('D', plain, {{cell("abcde", {SpanTag{tag("pii"), 2, 50}})}}), {}, *engine);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(texts(out->records), (Texts{{"ab{redacted}"}}));
}

// Span tags from a bundle may point anywhere, end before they start, or sit
// at the largest offsets: a read either fails with one of its own errors or
// returns tags that lie within the data it returns.
TEST(ProcessCapsule, HostileSpanTagsNeverEscapeTheirCell) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::string> names = {"pii", "token", "public", "secret", "other", "top_secret"};
  const std::vector<std::uint64_t> offsets = {0, 1, 2, 3, 5, 8, 100, max, max - 1, 1ULL << 63};
  // A fixed seed makes the thousand rounds the same on every run.
  std::mt19937_64 rng(11);
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int returned = 0;
  for (int round = 0; round < 1000; ++round) {
    // Up to three columns, sometimes each tagged with one of the first five names, which leaves
    // out top_secret.
    std::vector<Column> columns(pick(4), Column{"c", {}, false});
    if (pick(2) == 1) {
      for (Column& column : columns) column.tags.push_back(tag(names[pick(5)]));
    }
    std::vector<std::vector<DataElement>> rows(pick(4));
    for (auto& row : rows) {
      for (std::size_t k = pick(5); k > 0; --k) {
        DataElement element = cell(std::string(pick(8), 'x'));
        // top_secret (deny capsule) rarely, so that most reads get through.
        for (std::size_t t = pick(4); t > 0; --t) {
          // In one pick out of eight, the name comes from all six names, so top_secret, which
          // denies the capsule, appears only occasionally. The offsets mix small values with
          // values near the 64-bit limit, and start may exceed end.
          element.tags.push_back(SpanTag{tag(names[pick(pick(8) == 0 ? names.size() : names.size() - 1)]),
                                         offsets[pick(offsets.size())], offsets[pick(offsets.size())]});
        }
        row.push_back(std::move(element));
      }
    }
    Result<ProcessedCapsule> out = process(make_capsule('H', columns, rows), {{"k", "v"}}, *engine);
    if (!out) {
      const std::string& message = out.error().message;
      // A failure is acceptable only as an out-of-bounds span, a capsule denial or a missing
      // column.
      EXPECT_TRUE(message.starts_with("Span is out of bounds. Data element: [0:") ||
                  message == "policy denied access to capsule" || message.starts_with("no column item at index "))
          << message;
      continue;
    }
    // Every row is counted once, either as allowed or as filtered.
    EXPECT_EQ(out->metadata.allowed_records + out->metadata.filtered_records, static_cast<std::int32_t>(rows.size()));
    for (std::size_t r = 0; r < out->records.size(); ++r) {
      for (std::size_t c = 0; c < out->records.cell_count(r); ++c) {
        for (const ReturnedSpanTag& t : out->records.span_tags(r, c)) {
          // Each returned span must be ordered and end within the cell as returned.
          EXPECT_LE(t.start, t.end);
          EXPECT_LE(t.end, out->records.cell(r, c).size());
        }
      }
    }
    returned += static_cast<int>(out->records.size());
  }
  // This checks that the generator reaches successful reads often enough for the checks above to
  // mean something.
  EXPECT_GT(returned, 100);  // the cases above are not all failures
}

class ReadAll : public ::testing::Test {
 protected:
  // One fake service serves the whole suite; `SetUp` resets it, so each test starts with an empty
  // journal and no script.
  static void SetUpTestSuite() { service_ = solvantrix::testing::FakeService::start(); }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->reset();
  }

  // The base path puts requests under "/v1", as the expected log paths assume, and the bearer
  // token must come back in the Authorization header.
  static api::apis::Configuration config() {
    api::apis::Configuration c;
    c.base_path = service_->url() + "/v1";
    c.bearer_access_token = "bearer-of-the-open";
    return c;
  }

  // The access-log requests in the journal, oldest first.
  static std::vector<nlohmann::json> log_requests() {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& request : service_->journal()) {
      if (request["path"].get<std::string>().ends_with("/log")) out.push_back(request);
    }
    return out;
  }

  // `inline static` lets the suite hooks and the static helpers share this one service.
  static inline std::unique_ptr<solvantrix::testing::FakeService> service_;
};

TEST_F(ReadAll, OneAccessLogEntryPerCapsuleUnlessLoggingIsDisabled) {
  PolicyEngineHandle engine = testing::shared_engine(testing::policy_source("tag_params_policy.wat"));
  const CapsuleTag wide = tag("owner", "hr");
  std::vector<SessionCapsule::OpenedCapsule> capsules;
  // A and C log; B disables read logging, so two entries are expected, A's then C's.
  capsules.emplace_back(engine, opened('A', people_columns(),
                                             {{cell("Ann"), cell(""), tagged("hi", tag("public", "1"))},
                                              {cell("Bob"), tagged("S", tag("classification", "secret")), cell("")}},
                                             {wide}));
  capsules.emplace_back(engine, opened('B', {Column{"other", {}, false}}, {{tagged("x", tag("pii", "id"))}},
                                             {wide, tag("batch", "2")}, /*disable_read_logging=*/true));
  capsules.emplace_back(engine, opened('C', people_columns(), {{cell("Cy"), tagged("t", tag("pii", "x"))}}));
  const SessionCapsule session_capsule(std::string(kDomain), config(), std::move(capsules), "extra");

  Result<ReadAllResult> read = session_capsule.read_all({{"purpose", "audit"}});
  ASSERT_TRUE(read) << read.error().display();
  // A loses Bob's record; B's one cell and both of C's tagged cells are redacted.
  EXPECT_EQ(texts(read->records), (Texts{{"{redacted}", "", "hi"}, {"{redacted}"}, {"{redacted}", "{redacted}"}}));
  ASSERT_EQ(read->columns.size(), 3u);
  EXPECT_EQ(read->columns[0].name, "name");
  // Capsule tags are concatenated capsule by capsule: A's owner, then B's owner and batch; C has
  // none.
  EXPECT_EQ(read->capsule_tags, (std::vector<CapsuleTag>{wide, wide, tag("batch", "2")}));
  ASSERT_EQ(read->records.size(), 3u);
  // The pii span of C's second cell spans the ten bytes of "{redacted}".
  EXPECT_EQ(tag_texts(read->records, 2, 1), std::vector<std::string>{"pii=x@0:10"});

  const std::vector<nlohmann::json> logs = log_requests();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["method"], "POST");
  EXPECT_EQ(logs[0]["path"], "/v1/domains/" + std::string(kDomain) + "/capsules/" + capsule_id('A') + "/log");
  EXPECT_EQ(logs[1]["path"], "/v1/domains/" + std::string(kDomain) + "/capsules/" + capsule_id('C') + "/log");
  EXPECT_EQ(solvantrix::testing::FakeService::header_values(logs[0], "Authorization"),
            std::vector<std::string>{"Bearer bearer-of-the-open"});

  const nlohmann::json first = nlohmann::json::parse(logs[0]["body"].get<std::string>());
  EXPECT_EQ(first["openToken"], "ot-A");
  EXPECT_EQ(first["entry"]["operation"], "read");
  EXPECT_FALSE(first["entry"].contains("location"));
  const nlohmann::json& info = first["entry"]["readInfo"];
  EXPECT_EQ(info["parameters"], (nlohmann::json{{"purpose", "audit"}}));
  EXPECT_EQ(info["returnedRecords"], 1);
  EXPECT_EQ(info["filteredRecords"], 1);
  // Ann's and Bob's names were redacted (Bob's before his record was
  // denied); Ann's note was allowed; the owner tag, active over every span
  // of a cell, counts once per span.
  const nlohmann::json redacted_unique = info["redactedTags"]["uniqueTags"];
  ASSERT_EQ(redacted_unique.size(), 2u);
  const auto count_of = [](const nlohmann::json& unique, const std::string& name) {
    for (const nlohmann::json& entry : unique) {
      if (entry["tag"]["name"] == name) return entry["occurrences"].get<int>();
    }
    return 0;
  };
  // Ann's and Bob's names give pii 2, and owner was active over those same two redacted spans.
  EXPECT_EQ(count_of(redacted_unique, "pii"), 2);
  EXPECT_EQ(count_of(redacted_unique, "owner"), 2);
  EXPECT_EQ(redacted_unique[0]["tag"]["hook_version"], "1.0.0");
  EXPECT_EQ(redacted_unique[0]["tag"]["type"], "string");
  // Ann's public note span is allowed once, and owner is counted once more alongside it.
  EXPECT_EQ(count_of(info["allowedTags"]["uniqueTags"], "public"), 1);
  EXPECT_EQ(count_of(info["allowedTags"]["uniqueTags"], "owner"), 1);
  EXPECT_EQ(info["tokenizedTags"], (nlohmann::json{{"uniqueTags", nlohmann::json::array()},
                                                   {"elidedTags", nlohmann::json::array()}}));

  const nlohmann::json third = nlohmann::json::parse(logs[1]["body"].get<std::string>());
  EXPECT_EQ(third["openToken"], "ot-C");
  EXPECT_EQ(third["entry"]["readInfo"]["returnedRecords"], 1);
  EXPECT_EQ(third["entry"]["readInfo"]["filteredRecords"], 0);

  // Reading again reads and logs again; the shared engine answers from its cache.
  const std::uint64_t evaluations = engine->engine->stats().evaluations;
  ASSERT_TRUE(session_capsule.read_all({{"purpose", "audit"}}));
  // The second read sends two more entries, for four in total.
  EXPECT_EQ(log_requests().size(), 4u);
  EXPECT_EQ(engine->engine->stats().evaluations, evaluations);
}

// Each column's tags apply to its own cells, whatever the columns before it
// carry: in the decision, the returned span tags and the access log.
TEST_F(ReadAll, EachColumnsTagsComeBackWithItsOwnCells) {
  PolicyEngineHandle engine = testing::shared_engine(testing::policy_source("tag_params_policy.wat"));
  const std::vector<Column> columns = {Column{"name", {tag("pii", "name")}, false}, Column{"note", {}, false},
                                       Column{"city", {tag("public", "city")}, false}};
  std::vector<SessionCapsule::OpenedCapsule> capsules;
  capsules.emplace_back(engine, opened('A', columns, {{cell("Ann"), cell("n"), cell("Oslo")}}));
  const SessionCapsule session_capsule(std::string(kDomain), config(), std::move(capsules), "");

  Result<ReadAllResult> read = session_capsule.read_all({});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(texts(read->records), (Texts{{"{redacted}", "n", "Oslo"}}));
  ASSERT_EQ(read->records.size(), 1u);
  // The name's redacted span is reported at 0:10, the city's allowed span at 0:4 ("Oslo"), and the
  // untagged note in between has none.
  EXPECT_EQ(tag_texts(read->records, 0, 0), std::vector<std::string>{"pii=name@0:10"});
  EXPECT_TRUE(read->records.span_tags(0, 1).empty());
  EXPECT_EQ(tag_texts(read->records, 0, 2), std::vector<std::string>{"public=city@0:4"});

  const std::vector<nlohmann::json> logs = log_requests();
  ASSERT_EQ(logs.size(), 1u);
  const nlohmann::json info = nlohmann::json::parse(logs[0]["body"].get<std::string>())["entry"]["readInfo"];
  const auto tags_of = [](const nlohmann::json& summary) {
    std::vector<std::string> out;
    for (const nlohmann::json& entry : summary["uniqueTags"]) {
      out.push_back(entry["tag"]["name"].get<std::string>() + "=" + entry["tag"]["value"].get<std::string>() + " x" +
                    std::to_string(entry["occurrences"].get<int>()));
    }
    return out;
  };
  EXPECT_EQ(tags_of(info["redactedTags"]), std::vector<std::string>{"pii=name x1"});
  EXPECT_EQ(tags_of(info["allowedTags"]), std::vector<std::string>{"public=city x1"});
  EXPECT_TRUE(tags_of(info["tokenizedTags"]).empty());
}

TEST_F(ReadAll, ManyDistinctTagsOfOneNameAreElided) {
  PolicyEngineHandle engine = testing::shared_engine(testing::policy_source("read_policy.wat"));
  std::vector<std::vector<DataElement>> rows;
  // Twelve rows each carry an email tag with a different value.
  for (int i = 0; i < 12; ++i) rows.push_back({tagged("v", tag("email", "e" + std::to_string(i)))});
  std::vector<SessionCapsule::OpenedCapsule> capsules;
  capsules.emplace_back(engine, opened('E', {Column{"mail", {}, false}}, std::move(rows)));
  const SessionCapsule session_capsule(std::string(kDomain), config(), std::move(capsules), "");
  ASSERT_TRUE(session_capsule.read_all({}));
  const std::vector<nlohmann::json> logs = log_requests();
  ASSERT_EQ(logs.size(), 1u);
  const nlohmann::json allowed = nlohmann::json::parse(logs[0]["body"].get<std::string>())["entry"]["readInfo"]["allowedTags"];
  // With twelve distinct values of one name, no unique tag is listed; a single elided entry gives
  // 12 values and 12 occurrences instead.
  EXPECT_EQ(allowed["uniqueTags"], nlohmann::json::array());
  EXPECT_EQ(allowed["elidedTags"],
            (nlohmann::json::array({{{"tagName", "email"}, {"numUniqueTags", 12}, {"totalOccurrences", 12}}})));
}

TEST_F(ReadAll, FailuresEndTheReadAndKeepEarlierEntriesSent) {
  struct Case {
    std::string name;
    nlohmann::json script;
    std::chrono::milliseconds limit;
    std::vector<std::vector<DataElement>> second_rows;
    SessionError error;
    std::size_t entries;
  };
  const std::vector<std::vector<DataElement>> fine = {{cell("ok")}};
  // Scripted failures hit the second capsule's entry, after the first was sent.
  const std::string second_log = "/v1/domains/" + std::string(kDomain) + "/capsules/" + capsule_id('B') + "/log";
  // The first three cases fail on B's entry after A's was sent, so both requests are in the
  // journal. The denial case fails before B logs anything, so only A's entry is there.
  const std::vector<Case> cases = {
      {"the service refuses the entry",
       {{{"method", "POST"}, {"path", second_log}, {"status", 500}, {"body", "broken"}}},
       kServiceTimeLimit,
       fine,
       {SessionErrorKind::OPAError,
        "failed to log access operation: error in response: status code 500 Internal Server Error"},
       2},
      {"the answer breaks off",
       {{{"method", "POST"}, {"path", second_log}, {"body", "{}"}, {"content_length", 100}}},
       kServiceTimeLimit,
       fine,
       {SessionErrorKind::OPAError, ""},
       2},
      {"the entry takes longer than the limit",
       {{{"method", "POST"}, {"path", second_log}, {"delay_ms", 1500}}},
       std::chrono::milliseconds(200),
       fine,
       {SessionErrorKind::OPAError, "domain_add_access_log_entry timed out"},
       2},
      {"the second capsule is denied",
       nlohmann::json::array(),
       kServiceTimeLimit,
       {{tagged("x", tag("top_secret"))}},
       {SessionErrorKind::CapsuleError, "policy denied access to capsule"},
       1},
  };
  for (const Case& c : cases) {
    service_->reset();
    service_->script(c.script);
    // The time limit holds for this case only; the delay case sets it to 200 ms against a 1500 ms
    // response.
    const ScopedServiceTimeLimit limit(c.limit);
    PolicyEngineHandle engine = testing::shared_engine(testing::policy_source("read_policy.wat"));
    std::vector<SessionCapsule::OpenedCapsule> capsules;
    capsules.emplace_back(engine, opened('A', {Column{"c", {}, false}}, {{cell("first")}}));
    capsules.emplace_back(engine, opened('B', {Column{"c", {}, false}}, c.second_rows));
    const SessionCapsule session_capsule(std::string(kDomain), config(), std::move(capsules), "");
    Result<ReadAllResult> read = session_capsule.read_all({});
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.error.kind) << c.name;
    // An empty expected message means the read failed inside the transfer, so only the libcurl
    // prefix is checked.
    if (c.error.message.empty()) {
      EXPECT_TRUE(read.error().message.starts_with("failed to log access operation: error in libcurl: "))
          << c.name << ": " << read.error().message;
    } else {
      EXPECT_EQ(read.error().message, c.error.message) << c.name;
    }
    EXPECT_EQ(log_requests().size(), c.entries) << c.name;
  }
}

TEST_F(ReadAll, EveryCapsuleWithLoggingDisabledSendsNothing) {
  PolicyEngineHandle engine = testing::shared_engine(testing::policy_source("read_policy.wat"));
  std::vector<SessionCapsule::OpenedCapsule> capsules;
  capsules.emplace_back(engine, opened('A', {Column{"c", {}, false}}, {{cell("a")}}, {}, true));
  // Capsule B has no columns and no rows but is still part of the read.
  capsules.emplace_back(engine, opened('B', {}, {}, {}, true));
  const SessionCapsule session_capsule(std::string(kDomain), config(), std::move(capsules), "");
  Result<ReadAllResult> read = session_capsule.read_all({});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(texts(read->records), (Texts{{"a"}}));
  // With logging disabled on every capsule, the service receives no request of any kind.
  EXPECT_TRUE(service_->journal().empty());
  // Capsule ids are listed in the order the capsules were given, B included.
  EXPECT_EQ(session_capsule.capsule_ids(), (std::vector<std::string>{capsule_id('A'), capsule_id('B')}));
}

}  // namespace
}  // namespace solvantrix::session
