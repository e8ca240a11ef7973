/*
 * Exercises SpanWorkspace, which cuts a cell into spans at every tag start and end and asks a
 * decider once per span, using a request text built from the tags active over that span. It then
 * renders the cell's bytes according to those decisions and reports each tag's range in the output
 * and per-tag outcome counts. Fixed tables check the cut, the rendering of each decision, denials
 * and failures. Another case compares one reused workspace with a fresh one per cell. A random
 * case checks the workspace against a step-by-step model driven by the same policy rules.
 */
#include "session/spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "read_support.h"

namespace solvantrix::session {
namespace {

using capsule::CapsuleTag;
using capsule::SpanTag;
using testing::request_text;
using testing::ScriptedDecisions;
using testing::tag;
using testing::text_bytes;
using testing::text_of;

using TagMap = std::map<std::string, std::string>;
using D = PolicyDecision;

// A workspace keeps pointers to its parameters: they must outlive it.
const ReadParameters kNoReadParameters;
// Empty parameters and identity for cases whose request texts carry neither; as namespace-scope
// constants they outlive every workspace built from them.
const DomainIdentity kNoDomainIdentity;

// A cell as the reader hands it to a workspace: span tags numbered from 0
// in list order, then the capsule-wide tags, then the column tags.
std::vector<CellTag> cell_tags(const std::vector<SpanTag>& span_tags, const std::vector<CapsuleTag>& capsule_tags,
                               const std::vector<CapsuleTag>& column_tags) {
  std::vector<CellTag> out;
  // Numbers run on across the three lists, so a tag's number is also its index in the returned
  // vector; cut() and the adjusted tags rely on this to look a tag up by number.
  std::uint32_t number = 0;
  // Each entry points at the caller's tag, so the argument vectors must stay alive and unmoved
  // while the result is in use.
  for (const SpanTag& t : span_tags) out.push_back({&t.tag, t.start, t.end, number++, false});
  // Capsule-wide and column tags carry offsets 0 and the flag true; the cases below show that no
  // span-tag end removes them.
  for (const CapsuleTag& t : capsule_tags) out.push_back({&t, 0, 0, number++, true});
  for (const CapsuleTag& t : column_tags) out.push_back({&t, 0, 0, number++, true});
  return out;
}

// One span as a workspace cut it: its bytes, the request text it was
// decided by, and the tags active over it by name, in the order they
// became active.
struct CutSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string request;
  std::vector<std::string> tags;
  // The defaulted equality and the printer below let EXPECT_EQ compare whole span lists and show
  // them on mismatch.
  friend bool operator==(const CutSpan&, const CutSpan&) = default;
};

std::ostream& operator<<(std::ostream& out, const CutSpan& span) {
  out << "[" << span.start << ":" << span.end << ") " << span.request << " {";
  for (const std::string& name : span.tags) out << " " << name;
  return out << " }";
}

// The spans of a cell of `length` bytes, read back from the workspace:
// every span is decided Tokenize and rendered from bytes that reach as far
// as the spans do, so that each span's adjusted tags cover its own bytes.
std::vector<CutSpan> cut(SpanWorkspace& workspace, std::span<const CellTag> tags, std::size_t length) {
  // Every span is answered Tokenize, so each one is copied unchanged and rendered offsets equal
  // source offsets; this lets adjusted tags be matched to spans by start.
  ScriptedDecisions decisions{[](std::size_t) -> Result<PolicyDecision> { return D::Tokenize; }, {}};
  const Result<void> decided = workspace.decide(tags, length, decisions.decider());
  EXPECT_TRUE(decided) << decided.error().display();
  std::vector<CutSpan> out;
  // A span can run past the cell, as a tag ending at 20 in a 10-byte cell does; rendering from
  // bytes as long as the furthest end keeps every copy within bounds.
  std::uint64_t reach = length;
  for (const SpanWorkspace::Extent& extent : workspace.spans()) {
    out.push_back({extent.start, extent.end, "", {}});
    reach = std::max(reach, extent.end);
  }
  // The scripted decider records each request text in order, and the i-th text is paired with the
  // i-th span.
  EXPECT_EQ(decisions.requests.size(), out.size());
  for (std::size_t i = 0; i < out.size() && i < decisions.requests.size(); ++i) out[i].request = decisions.requests[i];
  capsule::Bytes rendered;
  const Result<PolicyDecision> outcome = workspace.render(capsule::Bytes(reach, 'x'), rendered);
  // NoMatch means the whole cell rendered with no denial.
  EXPECT_EQ(outcome, Result<PolicyDecision>(D::NoMatch));
  workspace.for_each_adjusted_tag([&](const ReturnedSpanTag& t) {
    // A tag can be returned for several spans, so each return is matched by its start to one cut
    // span, and its end must agree with that span's end.
    const auto span = std::find_if(out.begin(), out.end(), [&](const CutSpan& s) { return s.start == t.start; });
    ASSERT_NE(span, out.end()) << t.start;
    EXPECT_EQ(span->end, t.end);
    // t.tag is the tag's number, which indexes `tags` because cell_tags numbers them in list
    // order.
    span->tags.push_back(tags[t.tag].tag->name);
  });
  return out;
}

TEST(SpanWorkspace, CutsAtEveryTagBoundary) {
  const CapsuleTag a = tag("a", "1");
  const CapsuleTag b = tag("b", "2");
  struct ExpectedSpan {
    std::uint64_t start;
    std::uint64_t end;
    TagMap tags;
    std::vector<std::string> tag_names;
  };
  struct Case {
    std::string name;
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column_tags;
    std::vector<CapsuleTag> capsule_tags;
    std::size_t length;
    std::vector<ExpectedSpan> expected;
  };
  // Each expected span gives the request's tags by name, where a later active tag replaces an
  // earlier one of the same name, together with the names in activation order. In the first case,
  // capsule-wide a, b followed by column a, c give a=column.
  const std::vector<Case> cases = {
      {"no span tags: one span with the column tags over the capsule-wide ones",
       {},
       {tag("a", "column"), tag("c", "3")},
       {tag("a", "capsule"), b},
       12,
       {{0, 12, {{"a", "column"}, {"b", "2"}, {"c", "3"}}, {"a", "b", "a", "c"}}}},
      {"empty cell: no span", {}, {a}, {}, 0, {}},
      {"adjacent tags never share a span",
       {{a, 0, 5}, {b, 5, 10}},
       {},
       {},
       10,
       {{0, 5, {{"a", "1"}}, {"a"}}, {5, 10, {{"b", "2"}}, {"b"}}}},
      {"a tag that begins and ends at one offset stays active to the end",
       {{a, 3, 3}},
       {},
       {},
       10,
       {{0, 3, {}, {}}, {3, 10, {{"a", "1"}}, {"a"}}}},
      {"of equal overlapping tags each ends only itself",
       {{a, 0, 6}, {a, 2, 10}},
       {},
       {},
       10,
       {{0, 2, {{"a", "1"}}, {"a"}}, {2, 6, {{"a", "1"}}, {"a", "a"}}, {6, 10, {{"a", "1"}}, {"a"}}}},
      {"an equal tag inside another ends without uncovering the rest",
       {{a, 0, 10}, {a, 0, 4}},
       {},
       {},
       10,
       {{0, 4, {{"a", "1"}}, {"a", "a"}}, {4, 10, {{"a", "1"}}, {"a"}}}},
      {"the end of a tag not begun yet ends no equal tag",
       {{a, 6, 2}, {a, 0, 4}},
       {},
       {},
       10,
       {{0, 2, {{"a", "1"}}, {"a"}}, {2, 4, {{"a", "1"}}, {"a"}}, {4, 6, {}, {}}, {6, 10, {{"a", "1"}}, {"a"}}}},
      {"nested tags", {{a, 0, 10}, {b, 2, 4}}, {}, {}, 10,
       {{0, 2, {{"a", "1"}}, {"a"}}, {2, 4, {{"a", "1"}, {"b", "2"}}, {"a", "b"}}, {4, 10, {{"a", "1"}}, {"a"}}}},
      {"the end of a span tag equal to a column or capsule-wide tag leaves that tag active",
       {{tag("pii", "1"), 0, 3}, {a, 2, 5}},
       {tag("pii", "1")},
       {a},
       8,
       {{0, 2, {{"a", "1"}, {"pii", "1"}}, {"pii", "a", "pii"}},
        {2, 3, {{"a", "1"}, {"pii", "1"}}, {"pii", "a", "pii", "a"}},
        {3, 5, {{"a", "1"}, {"pii", "1"}}, {"a", "pii", "a"}},
        {5, 8, {{"a", "1"}, {"pii", "1"}}, {"a", "pii"}}}},
      {"span tags beginning at 0 come before the column tags",
       {{tag("a", "span"), 0, 4}},
       {tag("a", "column")},
       {},
       8,
       {{0, 4, {{"a", "column"}}, {"a", "a"}}, {4, 8, {{"a", "column"}}, {"a"}}}},
      {"a tag past the end gives a span past the end and no tail",
       {{a, 2, 20}},
       {},
       {},
       10,
       {{0, 2, {}, {}}, {2, 20, {{"a", "1"}}, {"a"}}}},
      {"a tag whose end lies before its start",
       {{a, 6, 2}},
       {},
       {},
       10,
       {{0, 2, {}, {}}, {2, 6, {}, {}}, {6, 10, {{"a", "1"}}, {"a"}}}},
      {"a tag in an empty cell", {{a, 0, 3}}, {}, {}, 0, {{0, 3, {{"a", "1"}}, {"a"}}}},
  };
  // Non-empty parameters and identity, so the compared request texts include both.
  const ReadParameters read_parameters = {{"purpose", "test"}};
  const DomainIdentity identity = {{"who", "me"}};
  for (const Case& c : cases) {
    SpanWorkspace workspace(read_parameters, identity);
    const std::vector<CellTag> tags = cell_tags(c.span_tags, c.capsule_tags, c.column_tags);
    std::vector<CutSpan> expected;
    for (const ExpectedSpan& want : c.expected) {
      expected.push_back({want.start, want.end, request_text(want.tags, read_parameters, identity), want.tag_names});
    }
    EXPECT_EQ(cut(workspace, tags, c.length), expected) << c.name;
  }
}

TEST(SpanWorkspace, HugeOffsetsDoNotWrap) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A tag starting at the largest offset and ending at 3. The end at 3 removes nothing because the
  // tag is not yet active, and the start is the cut's last event.
  const std::vector<SpanTag> span_tags = {{tag("a"), max, 3}};
  const std::vector<CellTag> tags = cell_tags(span_tags, {}, {});
  SpanWorkspace workspace(kNoReadParameters, kNoDomainIdentity);
  ScriptedDecisions decisions = ScriptedDecisions::in_turn({});
  ASSERT_TRUE(workspace.decide(tags, 10, decisions.decider()));
  ASSERT_EQ(workspace.spans().size(), 2u);
  EXPECT_EQ(workspace.spans()[0].start, 0u);
  EXPECT_EQ(workspace.spans()[0].end, 3u);
  EXPECT_EQ(workspace.spans()[1].start, 3u);
  // The second span ends at max itself, beyond the 10-byte cell, so no tail follows; the offsets
  // stay exactly as given.
  EXPECT_EQ(workspace.spans()[1].end, max);
  // The tag is never active over either span, so both requests carry no tags.
  EXPECT_EQ(decisions.requests, (std::vector<std::string>{request_text({}), request_text({})}));
}

// What a workspace makes of one cell: the rendering, or the outcome that
// stopped it or the failure; the adjusted tags and the counts by number.
struct WorkspaceRead {
  std::string rendered;
  PolicyDecision outcome = PolicyDecision::NoMatch;
  std::string failure;
  std::vector<std::string> adjusted;
  // One row per tag number, indexed by TagOutcome.
  TagCounts counts;

  friend bool operator==(const WorkspaceRead&, const WorkspaceRead&) = default;
};

WorkspaceRead read_cell(SpanWorkspace& workspace, std::span<const CellTag> tags, std::string_view data,
                        const DecideRequest& decide_request) {
  WorkspaceRead out;
  // Sized up front, so a failed or denied cell still holds one zeroed row per tag, as the model
  // does.
  out.counts.resize(tags.size());
  if (Result<void> decided = workspace.decide(tags, data.size(), decide_request); !decided) {
    out.failure = decided.error().display();
    return out;
  }
  // A prefix already in the output shows that render appends, and that a failure or denial leaves
  // what was there untouched.
  capsule::Bytes rendered = text_bytes("before|");
  Result<PolicyDecision> outcome = workspace.render(text_bytes(data), rendered);
  if (!outcome) {
    out.failure = outcome.error().display();
    EXPECT_EQ(text_of(rendered), "before|");
    return out;
  }
  out.outcome = *outcome;
  // Drops the seven bytes of "before|"; after a denial this leaves an empty string.
  out.rendered = text_of(rendered).substr(7);
  // A denied cell returns before the adjusted tags and counts are read, so they stay empty and
  // zero.
  if (out.outcome != PolicyDecision::NoMatch) {
    EXPECT_EQ(text_of(rendered), "before|") << "a denied cell leaves the output as it was";
    return out;
  }
  workspace.for_each_adjusted_tag([&out](const ReturnedSpanTag& t) {
    // Written as number@start:end in rendered bytes, the same format render_step_by_step uses.
    out.adjusted.push_back(std::to_string(t.tag) + "@" + std::to_string(t.start) + ":" + std::to_string(t.end));
  });
  workspace.count_tags(out.counts);
  return out;
}

// A workspace keeps the request texts of a cell's first spans for the next
// cell; every cell must still be read as a fresh workspace and a fresh
// engine read it, whatever the cells before.
TEST(SpanWorkspace, ReusedFromCellToCellReadsEachCellAsAFreshOne) {
  // Two engines built from one policy. kept serves the reused workspace and fresh serves a new
  // workspace per cell, so their final statistics show whether both were sent the same requests.
  std::unique_ptr<PolicyEngine> kept = testing::engine_from_source(testing::policy_source("tag_params_policy.wat"));
  std::unique_ptr<PolicyEngine> fresh = testing::engine_from_source(testing::policy_source("tag_params_policy.wat"));
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(fresh, nullptr);
  struct Cell {
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column_tags;
    std::string data = "abcd";
  };
  const std::vector<CapsuleTag> capsule_tags = {tag("owner", "hr")};
  // The cells repeat, reorder and vary on purpose: equal neighbours, a tag name with another
  // value, empty data, a tag running past the data, and column tags sharing a name.
  const std::vector<Cell> cells = {
      {{{tag("pii", "a"), 0, 4}}, {}},
      {{{tag("pii", "a"), 0, 4}}, {}},
      {{{tag("public", "a"), 0, 4}}, {}},
      {{{tag("public", "a"), 1, 4}}, {}},
      {{{tag("pii", "b"), 1, 4}}, {}},
      {{}, {}},
      {{}, {}, ""},
      {{{tag("pii", "b"), 0, 2}, {tag("public", "x"), 2, 4}}, {}},
      {{{tag("public", "x"), 0, 2}, {tag("pii", "b"), 2, 4}}, {}},
      {{{tag("pii", "b"), 0, 4}}, {tag("pii", "column")}},
      {{{tag("z", "long value that does not fit a short string"), 1, 2}}, {tag("a", "x"), tag("a", "y")}, "abcde"},
      {{{tag("m"), 0, 1}, {tag("n"), 1, 2}, {tag("o"), 2, 3}, {tag("p"), 3, 4}}, {}},
      {{{tag("classification", "secret"), 0, 2}}, {}},
      {{{tag("public", "x"), 1, 9}}, {}},
      {{{tag("pii", "a"), 0, 4}}, {}},
  };
  // Each parameter set gets its own workspace, since the parameters enter every request text.
  for (const ReadParameters& read_parameters : {ReadParameters{}, ReadParameters{{"purpose", "support"}}}) {
    const DomainIdentity identity;
    SpanWorkspace workspace(read_parameters, identity);
    // Two rounds make the first cell follow a different cell the second time and repeat every cell
    // after a workspace has already seen it.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        const std::vector<CellTag> tags = cell_tags(c.span_tags, capsule_tags, c.column_tags);
        // A new workspace for each cell is the reference that each reused result must equal,
        // failures included.
        SpanWorkspace once(read_parameters, identity);
        EXPECT_EQ(read_cell(workspace, tags, c.data, testing::decider_of(*kept)),
                  read_cell(once, tags, c.data, testing::decider_of(*fresh)))
            << "cell " << i << " round " << round;
      }
    }
  }
  // Both engines saw the same requests in the same order.
  EXPECT_EQ(kept->stats().evaluations, fresh->stats().evaluations);
  EXPECT_EQ(kept->stats().cache_hits, fresh->stats().cache_hits);
}

TEST(SpanWorkspace, RendersEachDecision) {
  const CapsuleTag t = tag("t");
  struct Case {
    std::string name;
    std::string data;
    std::vector<SpanTag> span_tags;
    std::vector<PolicyDecision> decisions;
    std::string rendered;
    std::vector<std::string> adjusted;  // tag number @ rendered bytes
    PolicyDecision outcome;
  };
  // In the second case the spans are [0,3) x, [3,6) y, [6,9) untagged and [9,12) z. The two
  // redactions share one 10-byte marker, so y's range is the empty 10:10, "ccc" lands at 10:13 and
  // z's marker at 13:23.
  const std::vector<Case> cases = {
      {"allowed, tokenized and unmatched spans are copied",
       "abcdef",
       {{t, 0, 2}, {t, 2, 4}, {t, 4, 6}},
       {D::Allow, D::Tokenize, D::NoMatch},
       "abcdef",
       {"0@0:2", "1@2:4", "2@4:6"},
       D::NoMatch},
      {"adjacent redactions render one marker",
       "aaabbbcccddd",
       {{tag("x"), 0, 3}, {tag("y"), 3, 6}, {tag("z"), 9, 12}},
       {D::Redact, D::Redact, D::Allow, D::Redact},
       "{redacted}ccc{redacted}",
       {"0@0:10", "1@10:10", "2@13:23"},
       D::NoMatch},
      {"a tag over an allowed and a redacted span comes back twice",
       "hello world",
       {{t, 0, 11}, {tag("u"), 5, 11}},
       {D::Allow, D::Redact},
       "hello{redacted}",
       {"0@0:5", "0@5:15", "1@5:15"},
       D::NoMatch},
      {"a redacted span past the end is not checked",
       "0123456789",
       {{t, 2, 20}},
       {D::Allow, D::Redact},
       "01{redacted}",
       {"0@2:12"},
       D::NoMatch},
      {"deny record on the last span", "abcdef", {{t, 0, 3}, {t, 3, 6}}, {D::Redact, D::DenyRecord}, "", {},
       D::DenyRecord},
      {"deny capsule stops at once", "abc", {{t, 0, 1}, {t, 1, 3}}, {D::DenyCapsule, D::Allow}, "", {},
       D::DenyCapsule},
  };
  for (const Case& c : cases) {
    SpanWorkspace workspace(kNoReadParameters, kNoDomainIdentity);
    ScriptedDecisions decisions = ScriptedDecisions::in_turn(c.decisions);
    const WorkspaceRead read = read_cell(workspace, cell_tags(c.span_tags, {}, {}), c.data, decisions.decider());
    EXPECT_EQ(read.failure, "") << c.name;
    EXPECT_EQ(read.rendered, c.rendered) << c.name;
    EXPECT_EQ(read.adjusted, c.adjusted) << c.name;
    EXPECT_EQ(read.outcome, c.outcome) << c.name;
    // Even the cell denied at its first span made two requests, so every span is decided before
    // render looks at any answer.
    EXPECT_EQ(decisions.requests.size(), c.decisions.size()) << c.name << ": one request per span";
  }
}

TEST(SpanWorkspace, Failures) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const SessionError policy_failed{SessionErrorKind::OPAError, "failed to evaluate policy with data: trap"};
  struct Case {
    std::string name;
    std::vector<SpanTag> span_tags;
    std::function<Result<PolicyDecision>(std::size_t)> answer;
    std::string failure;
    std::size_t requests;
  };
  const auto allow = [](std::size_t) -> Result<PolicyDecision> { return D::Allow; };
  // The tag from 2 to 20 gives spans [0,2) and [2,20). Both are decided and allowed, and the error
  // comes from copying [2,20) out of a 10-byte cell.
  const std::vector<Case> cases = {
      {"allowed span past the end", {{tag("a"), 2, 20}}, allow,
       "OPAError: Span is out of bounds. Data element: [0:10], span: [2:20]", 2},
      {"tokenized span at a huge offset", {{tag("a"), 3, max}},
       [](std::size_t n) -> Result<PolicyDecision> { return n == 0 ? D::Allow : D::Tokenize; },
       "OPAError: Span is out of bounds. Data element: [0:10], span: [3:18446744073709551615]", 2},
      {"the decision's own failure ends the cell at that span", {{tag("a"), 2, 4}, {tag("b"), 6, 8}},
       [&](std::size_t n) -> Result<PolicyDecision> {
         // The tags at 2..4 and 6..8 give five spans; failing at the second request stops
         // deciding, so only two requests are made.
         if (n == 1) return std::unexpected(policy_failed);
         return D::Allow;
       },
       policy_failed.display(), 2},
  };
  for (const Case& c : cases) {
    SpanWorkspace workspace(kNoReadParameters, kNoDomainIdentity);
    ScriptedDecisions decisions{c.answer, {}};
    const WorkspaceRead read = read_cell(workspace, cell_tags(c.span_tags, {}, {}), "0123456789", decisions.decider());
    EXPECT_EQ(read.failure, c.failure) << c.name;
    EXPECT_EQ(decisions.requests.size(), c.requests) << c.name;
  }
}

TEST(SpanWorkspace, EmptyCellDoesNotConsultThePolicy) {
  SpanWorkspace workspace(kNoReadParameters, kNoDomainIdentity);
  ScriptedDecisions decisions = ScriptedDecisions::in_turn({});
  const std::vector<CapsuleTag> column_tags = {tag("a")};
  const WorkspaceRead read = read_cell(workspace, cell_tags({}, {}, column_tags), "", decisions.decider());
  // With no spans, nothing is rendered or adjusted, and the one column tag's count row stays zero.
  EXPECT_EQ(read, (WorkspaceRead{"", D::NoMatch, "", {}, TagCounts(1)}));
  EXPECT_TRUE(decisions.requests.empty());
}

TEST(SpanWorkspace, CellUnderARealPolicy) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  // "Call Ann at 555-1234": the name is pii, the number a token.
  const std::vector<SpanTag> span_tags = {{tag("pii", "name"), 5, 8}, {tag("token", "phone"), 12, 20}};
  // The column tag becomes active at offset 0, before either span tag, so it comes first among the
  // active tags of every span.
  const std::vector<CapsuleTag> column_tags = {tag("public", "yes")};
  SpanWorkspace workspace(kNoReadParameters, kNoDomainIdentity);
  const WorkspaceRead read =
      read_cell(workspace, cell_tags(span_tags, {}, column_tags), "Call Ann at 555-1234", testing::decider_of(*engine));
  ASSERT_EQ(read.failure, "");
  // [0,5) public is allowed and copies "Call " to 0:5. [5,8) public and pii is redacted, with the
  // marker at 5:15. [8,12) copies " at " to 15:19. [12,20) public and token is tokenized at 19:27.
  EXPECT_EQ(read.rendered, "Call {redacted} at 555-1234");
  // Numbers: pii 0, token 1, public 2.
  EXPECT_EQ(read.adjusted,
            (std::vector<std::string>{"2@0:5", "2@5:15", "0@5:15", "2@15:19", "2@19:27", "1@19:27"}));
  constexpr auto kAllowed = static_cast<std::size_t>(TagOutcome::Allowed);
  constexpr auto kRedacted = static_cast<std::size_t>(TagOutcome::Redacted);
  constexpr auto kTokenized = static_cast<std::size_t>(TagOutcome::Tokenized);
  // public covers all four spans: twice allowed, once redacted and once tokenized.
  TagCounts expected(3);
  expected[0][kRedacted] = 1;
  expected[1][kTokenized] = 1;
  expected[2][kAllowed] = 2;
  expected[2][kRedacted] = 1;
  expected[2][kTokenized] = 1;
  EXPECT_EQ(read.counts, expected);
}

// ---- The cut against a step-by-step model.

// One tag of a cell for the model: its number as cell_tags() gives it, and
// whether it is a span tag (only those end).
struct ModelTag {
  CapsuleTag tag;
  std::uint32_t number;
  bool ends;
};

struct ModelSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  TagMap tags;                         // the request's, by name
  std::vector<std::uint32_t> numbers;  // of the active tags, in order
};

// The cut step by step as the events happen, with an ordered map of events
// and a plain list of tag instances: each end removes the one instance it
// belongs to, and nothing if that one is not active.
std::vector<ModelSpan> cut_step_by_step(const std::vector<SpanTag>& span_tags,
                                        const std::vector<CapsuleTag>& column_tags,
                                        const std::vector<CapsuleTag>& capsule_tags, std::size_t length) {
  struct Event {
    std::vector<ModelTag> add;
    std::vector<std::uint32_t> remove;
  };
  // An ordered map visits offsets in increasing order and gathers every start and end at one
  // offset into a single event.
  std::map<std::uint64_t, Event> events;
  std::uint32_t number = 0;
  for (const SpanTag& span_tag : span_tags) {
    events[span_tag.start].add.push_back({span_tag.tag, number, true});
    // The end is keyed by tag number, so it removes only that instance; an end lying before its
    // start finds nothing active to remove.
    events[span_tag.end].remove.push_back(number);
    ++number;
  }
  // Whole-cell tags join at offset 0 after any span tag that starts there, matching both the
  // numbering of cell_tags and the order in which tags become active.
  for (const CapsuleTag& t : capsule_tags) events[0].add.push_back({t, number++, false});
  for (const CapsuleTag& t : column_tags) events[0].add.push_back({t, number++, false});
  std::vector<ModelTag> active;
  const auto span_over_active = [&active](std::uint64_t start) {
    ModelSpan model;
    model.start = start;
    for (const ModelTag& t : active) {
      model.tags[t.tag.name] = t.tag.value;
      model.numbers.push_back(t.number);
    }
    return model;
  };
  std::vector<ModelSpan> out;
  // With no events at all, the loop never runs and only the tail below produces a span, [0,length)
  // with no tags.
  ModelSpan current = span_over_active(0);
  std::uint64_t tail = 0;
  for (const auto& [offset, event] : events) {
    current.end = offset;
    // The current span closes at each event offset, and an empty one is dropped.
    if (current.start < offset) out.push_back(current);
    // Ends are applied before starts, so a tag that begins and ends at one offset stays active to
    // the end of the cell.
    for (const std::uint32_t ended : event.remove) {
      std::erase_if(active, [ended](const ModelTag& t) { return t.ends && t.number == ended; });
    }
    active.insert(active.end(), event.add.begin(), event.add.end());
    current = span_over_active(offset);
    tail = offset;
  }
  // A tail is added only when the last event lies before the cell's end; events past the end leave
  // the last span reaching past it.
  if (tail < length) {
    ModelSpan model = span_over_active(tail);
    model.end = length;
    out.push_back(model);
  }
  return out;
}

// tests/policies/read_policy.wat: the first rule whose tag name the request
// carries decides.
PolicyDecision read_policy_decision(const TagMap& tags) {
  // The order decides conflicts: a request carrying both pii and public is redacted, as in the
  // real-policy case above.
  static const std::pair<std::string, PolicyDecision> kRules[] = {{"top_secret", PolicyDecision::DenyCapsule},
                                                                   {"secret", PolicyDecision::DenyRecord},
                                                                   {"pii", PolicyDecision::Redact},
                                                                   {"token", PolicyDecision::Tokenize},
                                                                   {"public", PolicyDecision::Allow}};
  for (const auto& [name, decision] : kRules) {
    if (tags.contains(name)) return decision;
  }
  return PolicyDecision::NoMatch;
}

// The model's spans rendered as a read renders them.
WorkspaceRead render_step_by_step(const std::vector<ModelSpan>& spans, std::string_view data, std::size_t tags) {
  WorkspaceRead out;
  out.counts.resize(tags);
  std::string rendered;
  std::vector<std::string> adjusted;
  TagCounts counts(tags);
  // A redaction right after another adds no marker, so the later span's tags get an empty range at
  // the current end.
  bool previously_redacted = false;
  for (const ModelSpan& model : spans) {
    const PolicyDecision decision = read_policy_decision(model.tags);
    const std::size_t before = rendered.size();
    // A denial drops everything rendered so far and leaves the counts zero, as read_cell does.
    if (decision == PolicyDecision::DenyRecord || decision == PolicyDecision::DenyCapsule) {
      out.outcome = decision;
      return out;
    }
    if (decision == PolicyDecision::Redact) {
      if (!previously_redacted) rendered += "{redacted}";
      previously_redacted = true;
    } else {
      previously_redacted = false;
      // Only copied spans are bounds-checked; a redacted span past the end still renders its
      // marker.
      if (model.start > model.end || model.end > data.size()) {
        out.failure = SessionError{SessionErrorKind::OPAError,
                                   "Span is out of bounds. Data element: [0:" + std::to_string(data.size()) +
                                       "], span: [" + std::to_string(model.start) + ":" + std::to_string(model.end) +
                                       "]"}
                          .display();
        return out;
      }
      rendered += data.substr(model.start, model.end - model.start);
    }
    // NoMatch and Allow both count as Allowed.
    const auto outcome = static_cast<std::size_t>(decision == PolicyDecision::Redact     ? TagOutcome::Redacted
                                                  : decision == PolicyDecision::Tokenize ? TagOutcome::Tokenized
                                                                                         : TagOutcome::Allowed);
    for (const std::uint32_t number : model.numbers) {
      adjusted.push_back(std::to_string(number) + "@" + std::to_string(before) + ":" + std::to_string(rendered.size()));
      ++counts[number][outcome];
    }
  }
  out.rendered = rendered;
  out.adjusted = adjusted;
  out.counts = counts;
  return out;
}

// Few names and values, so that equal tags, shared names, shared offsets and
// ends before starts all come up often: the spans and the requests they are
// decided by, and what a workspace renders from them under a real policy,
// agree with the rule followed step by step.
TEST(SpanWorkspace, AgreesWithTheStepByStepCutOnRandomCells) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  // A fixed seed keeps the 5000 cells the same from run to run.
  std::mt19937 rng(7);
  const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const std::vector<std::string> names = {"pii", "public", "token", "a", "secret", "top_secret"};
  // Deciding names rarely, so that most cells render.
  const auto random_tag = [&] {
    // One draw in ten picks from all six names and the rest from the first four, none of which
    // deny under the policy; values are "0" or "1".
    return tag(names[pick(pick(10) == 0 ? names.size() : 4)], std::to_string(pick(2)));
  };
  const ReadParameters read_parameters = {{"p", "1"}};
  const DomainIdentity identity;
  SpanWorkspace workspace(read_parameters, identity);
  std::vector<std::string> requests;
  // Passes each request to the engine and keeps its text so it can be compared with the model's.
  const DecideRequest recorded = [&](std::string_view text) {
    requests.emplace_back(text);
    return engine->decide(text);
  };
  // One workspace reads every cell, as it reads a column: the tags of every
  // cell it read stay where they are until it is done, as a capsule's do.
  struct Cell {
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column_tags, capsule_tags;
  };
  // Cells are held by unique_ptr, so growth of the vector moves only pointers and never the tags
  // the workspace points into.
  std::vector<std::unique_ptr<Cell>> cells;
  int rendered = 0;
  for (int round = 0; round < 5000; ++round) {
    cells.push_back(std::make_unique<Cell>());
    auto& [span_tags, column_tags, capsule_tags] = *cells.back();
    // Offsets 0..11 against data lengths 0..10 make tags past the end and ends before starts
    // common.
    for (unsigned i = pick(7); i > 0; --i) span_tags.push_back({random_tag(), pick(12), pick(12)});
    for (unsigned i = pick(3); i > 0; --i) column_tags.push_back(random_tag());
    for (unsigned i = pick(2); i > 0; --i) capsule_tags.push_back(random_tag());
    const std::string data(pick(11), 'x');
    const std::vector<ModelSpan> expected = cut_step_by_step(span_tags, column_tags, capsule_tags, data.size());

    const std::vector<CellTag> tags = cell_tags(span_tags, capsule_tags, column_tags);
    requests.clear();
    const WorkspaceRead read = read_cell(workspace, tags, data, recorded);
    ASSERT_EQ(workspace.spans().size(), expected.size()) << "round " << round;
    ASSERT_EQ(requests.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(workspace.spans()[i].start, expected[i].start) << "round " << round << " span " << i;
      ASSERT_EQ(workspace.spans()[i].end, expected[i].end) << "round " << round << " span " << i;
      ASSERT_EQ(requests[i], request_text(expected[i].tags, read_parameters)) << "round " << round << " span " << i;
    }
    ASSERT_EQ(read, render_step_by_step(expected, data, tags.size())) << "round " << round;
    // Counts the rounds that rendered with neither a denial nor a failure.
    rendered += read.failure.empty() && read.outcome == PolicyDecision::NoMatch ? 1 : 0;
  }
  // More than half the rounds must render, so the comparison exercises rendering and not mostly
  // denials.
  EXPECT_GT(rendered, 2500);
}

}  // namespace
}  // namespace solvantrix::session
