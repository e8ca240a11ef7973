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
using testing::FakeEvaluator;
using testing::tag;
using testing::text_bytes;
using testing::text_of;

using TagMap = std::map<std::string, std::string>;

struct ExpectedSpan {
  std::size_t start;
  std::size_t end;
  TagMap tags;
  std::vector<std::string> whole_tag_names;
};

std::vector<std::string> names_of(const std::vector<CapsuleTag>& tags) {
  std::vector<std::string> names;
  for (const CapsuleTag& t : tags) names.push_back(t.name);
  return names;
}

TEST(GenerateSpans, CutsAtEveryTagBoundary) {
  const CapsuleTag a = tag("a", "1");
  const CapsuleTag b = tag("b", "2");
  struct Case {
    std::string name;
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column_tags;
    std::vector<CapsuleTag> capsule_tags;
    std::size_t length;
    std::vector<ExpectedSpan> expected;
  };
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
  const ReadParameters read_parameters = {{"purpose", "test"}};
  for (const Case& c : cases) {
    const std::vector<Span> spans =
        generate_spans(c.span_tags, c.column_tags, read_parameters, c.capsule_tags, {{"who", "me"}}, c.length);
    ASSERT_EQ(spans.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const Span& span = spans[i];
      const ExpectedSpan& want = c.expected[i];
      EXPECT_EQ(span.start, want.start) << c.name << " #" << i;
      EXPECT_EQ(span.end, want.end) << c.name << " #" << i;
      EXPECT_EQ(names_of(span.whole_tags), want.whole_tag_names) << c.name << " #" << i;
      const PolicyRequest expected_request = {
          {"tags", want.tags}, {"readParameters", read_parameters}, {"domainIdentity", {{"who", "me"}}}};
      EXPECT_EQ(span.policy_request, expected_request) << c.name << " #" << i;
    }
  }
}

TEST(GenerateSpans, HugeOffsetsDoNotWrap) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Span> spans = generate_spans({{tag("a"), max, 3}}, {}, {}, {}, {}, 10);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, 3u);
  EXPECT_EQ(spans[1].start, 3u);
  EXPECT_EQ(spans[1].end, max);
  EXPECT_TRUE(spans[1].whole_tags.empty());
}

bool same_spans(const std::vector<Span>& a, const std::vector<Span>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].whole_tags != b[i].whole_tags ||
        a[i].policy_request != b[i].policy_request) {
      return false;
    }
  }
  return true;
}

// A cell as the reader hands it to a workspace: span tags numbered from 0
// in list order, then the capsule-wide tags, then the column tags.
std::vector<CellTag> cell_tags(const std::vector<SpanTag>& span_tags, const std::vector<CapsuleTag>& capsule_tags,
                               const std::vector<CapsuleTag>& column_tags) {
  std::vector<CellTag> out;
  std::uint32_t number = 0;
  for (const SpanTag& t : span_tags) out.push_back({&t.tag, t.start, t.end, number++, false});
  for (const CapsuleTag& t : capsule_tags) out.push_back({&t, 0, 0, number++, true});
  for (const CapsuleTag& t : column_tags) out.push_back({&t, 0, 0, number++, true});
  return out;
}

// What a workspace makes of one cell: the rendering, or the outcome that
// stopped it or the failure; the adjusted tags and the counts by number.
struct WorkspaceRead {
  std::string rendered;
  PolicyDecision outcome = PolicyDecision::NoMatch;
  std::string failure;
  std::vector<std::string> adjusted;
  TagCounts counts;

  friend bool operator==(const WorkspaceRead&, const WorkspaceRead&) = default;
};

WorkspaceRead read_cell(SpanWorkspace& workspace, std::span<const CellTag> tags, std::string_view data,
                        PolicyEngine& engine) {
  WorkspaceRead out;
  out.counts.resize(tags.size());
  if (Result<void> decided = workspace.decide(tags, data.size(), engine); !decided) {
    out.failure = decided.error().display();
    return out;
  }
  capsule::Bytes rendered = text_bytes("before|");
  Result<PolicyDecision> outcome = workspace.render(text_bytes(data), rendered);
  if (!outcome) {
    out.failure = outcome.error().display();
    EXPECT_EQ(text_of(rendered), "before|");
    return out;
  }
  out.outcome = *outcome;
  out.rendered = text_of(rendered).substr(7);
  if (out.outcome != PolicyDecision::NoMatch) {
    EXPECT_EQ(text_of(rendered), "before|") << "a denied cell leaves the output as it was";
    return out;
  }
  workspace.for_each_adjusted_tag([&out](const ReturnedSpanTag& t) {
    out.adjusted.push_back(std::to_string(t.tag) + "@" + std::to_string(t.start) + ":" + std::to_string(t.end));
  });
  workspace.count_tags(out.counts);
  return out;
}

// A workspace keeps the request texts of a cell's first spans for the next
// cell; every cell must still be read as a fresh workspace and a fresh
// engine read it, whatever the cells before.
TEST(SpanWorkspace, ReusedFromCellToCellReadsEachCellAsAFreshOne) {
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
  for (const ReadParameters& read_parameters : {ReadParameters{}, ReadParameters{{"purpose", "support"}}}) {
    const DomainIdentity identity;
    SpanWorkspace workspace(read_parameters, identity);
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        const std::vector<CellTag> tags = cell_tags(c.span_tags, capsule_tags, c.column_tags);
        SpanWorkspace once(read_parameters, identity);
        EXPECT_EQ(read_cell(workspace, tags, c.data, *kept), read_cell(once, tags, c.data, *fresh))
            << "cell " << i << " round " << round;
      }
    }
  }
  // Both engines saw the same requests in the same order.
  EXPECT_EQ(kept->stats().evaluations, fresh->stats().evaluations);
  EXPECT_EQ(kept->stats().cache_hits, fresh->stats().cache_hits);
}

Span plain_span(std::size_t start, std::size_t end, std::vector<CapsuleTag> tags = {}) {
  Span span;
  span.start = start;
  span.end = end;
  span.whole_tags = std::move(tags);
  return span;
}

using Decisions = std::vector<PolicyDecision>;
using D = PolicyDecision;

TEST(EnforcePolicies, RendersEachDecision) {
  const CapsuleTag t = tag("t");
  struct Case {
    std::string name;
    std::string data;
    std::vector<Span> spans;
    Decisions decisions;
    std::string rendered;
    std::vector<std::pair<PolicyDecision, SpanTag>> adjusted;
    PolicyDecision outcome;
  };
  const std::vector<Case> cases = {
      {"allowed, tokenized and unmatched spans are copied",
       "abcdef",
       {plain_span(0, 2, {t}), plain_span(2, 4, {t}), plain_span(4, 6, {t})},
       {D::Allow, D::Tokenize, D::NoMatch},
       "abcdef",
       {{D::Allow, {t, 0, 2}}, {D::Tokenize, {t, 2, 4}}, {D::NoMatch, {t, 4, 6}}},
       D::NoMatch},
      {"adjacent redactions render one marker",
       "aaabbbcccddd",
       {plain_span(0, 3, {tag("x")}), plain_span(3, 6, {tag("y")}), plain_span(6, 9), plain_span(9, 12, {tag("z")})},
       {D::Redact, D::Redact, D::Allow, D::Redact},
       "{redacted}ccc{redacted}",
       {{D::Redact, {tag("x"), 0, 10}}, {D::Redact, {tag("y"), 10, 10}}, {D::Redact, {tag("z"), 13, 23}}},
       D::NoMatch},
      {"a tag over an allowed and a redacted span comes back twice",
       "hello world",
       {plain_span(0, 5, {t}), plain_span(5, 11, {t})},
       {D::Allow, D::Redact},
       "hello{redacted}",
       {{D::Allow, {t, 0, 5}}, {D::Redact, {t, 5, 15}}},
       D::NoMatch},
      {"a redacted span past the end is not checked",
       "0123456789",
       {plain_span(0, 2), plain_span(2, 20, {t})},
       {D::Allow, D::Redact},
       "01{redacted}",
       {{D::Redact, {t, 2, 12}}},
       D::NoMatch},
      {"deny record on the last span keeps the data and the tags gathered",
       "abcdef",
       {plain_span(0, 3, {t}), plain_span(3, 6, {t})},
       {D::Redact, D::DenyRecord},
       "abcdef",
       {{D::Redact, {t, 0, 10}}},
       D::DenyRecord},
      {"deny capsule stops at once", "abc", {plain_span(0, 1, {t}), plain_span(1, 3, {t})}, {D::DenyCapsule, D::Allow},
       "abc", {}, D::DenyCapsule},
  };
  for (const Case& c : cases) {
    FakeEvaluator evaluator(c.decisions);
    const capsule::Bytes data = text_bytes(c.data);
    Result<EnforcementResult> result = enforce_policies(data, c.spans, evaluator);
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(text_of(result->data), c.rendered) << c.name;
    ASSERT_EQ(result->adjusted_tags.size(), c.adjusted.size()) << c.name;
    for (std::size_t i = 0; i < c.adjusted.size(); ++i) {
      EXPECT_EQ(result->adjusted_tags[i].first, c.adjusted[i].first) << c.name << " #" << i;
      EXPECT_EQ(result->adjusted_tags[i].second.tag, c.adjusted[i].second.tag) << c.name << " #" << i;
      EXPECT_EQ(result->adjusted_tags[i].second.start, c.adjusted[i].second.start) << c.name << " #" << i;
      EXPECT_EQ(result->adjusted_tags[i].second.end, c.adjusted[i].second.end) << c.name << " #" << i;
    }
    EXPECT_EQ(result->outcome, c.outcome) << c.name;
    EXPECT_EQ(evaluator.calls, 1) << c.name;
  }
}

TEST(EnforcePolicies, Failures) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const SessionError policy_failed{SessionErrorKind::OPAError, "failed to evaluate policy with data: trap"};
  struct Case {
    std::string name;
    std::vector<Span> spans;
    FakeEvaluator::Answer answer;
    std::string message;
  };
  const auto answer = [](Decisions d) {
    return [d](std::span<const Span>) -> Result<Decisions> { return d; };
  };
  const std::vector<Case> cases = {
      {"allowed span past the end", {plain_span(0, 2), plain_span(2, 20)}, answer({D::Allow, D::Allow}),
       "Span is out of bounds. Data element: [0:10], span: [2:20]"},
      {"tokenized span at a huge offset", {plain_span(3, max)}, answer({D::Tokenize}),
       "Span is out of bounds. Data element: [0:10], span: [3:18446744073709551615]"},
      {"unmatched span whose start lies after its end", {plain_span(6, 2)}, answer({D::NoMatch}),
       "Span is out of bounds. Data element: [0:10], span: [6:2]"},
      {"too few decisions", {plain_span(0, 5), plain_span(5, 10)}, answer({D::Allow}),
       "length mismatch between spans (2) and decisions (1)"},
      {"too many decisions", {plain_span(0, 10)}, answer({D::Allow, D::Allow}),
       "length mismatch between spans (1) and decisions (2)"},
      {"the evaluator's own failure", {plain_span(0, 10)},
       [&](std::span<const Span>) -> Result<Decisions> { return std::unexpected(policy_failed); },
       policy_failed.message},
  };
  const capsule::Bytes data = text_bytes("0123456789");
  for (const Case& c : cases) {
    FakeEvaluator evaluator(c.answer);
    Result<EnforcementResult> result = enforce_policies(data, c.spans, evaluator);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (SessionError{SessionErrorKind::OPAError, c.message})) << c.name;
  }
}

TEST(EnforcePolicies, EmptyCellDoesNotConsultThePolicy) {
  FakeEvaluator evaluator(Decisions{});
  const std::vector<Span> spans = generate_spans({}, {tag("a")}, {}, {}, {}, 0);
  Result<EnforcementResult> result = enforce_policies({}, spans, evaluator);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->data.empty());
  EXPECT_TRUE(result->adjusted_tags.empty());
  EXPECT_EQ(result->outcome, D::NoMatch);
  EXPECT_EQ(evaluator.calls, 0);
}

TEST(EnforcePolicies, GeneratedSpansUnderARealPolicy) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  // "Call Ann at 555-1234": the name is pii, the number a token.
  const capsule::Bytes data = text_bytes("Call Ann at 555-1234");
  const std::vector<Span> spans = generate_spans({{tag("pii", "name"), 5, 8}, {tag("token", "phone"), 12, 20}},
                                                 {tag("public", "yes")}, {}, {}, {}, data.size());
  Result<EnforcementResult> result = enforce_policies(data, spans, *engine);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(text_of(result->data), "Call {redacted} at 555-1234");
  std::vector<std::pair<PolicyDecision, std::string>> adjusted;
  for (const auto& [decision, span_tag] : result->adjusted_tags) {
    adjusted.emplace_back(decision, span_tag.tag.name + "@" + std::to_string(span_tag.start) + ":" +
                                        std::to_string(span_tag.end));
  }
  const std::vector<std::pair<PolicyDecision, std::string>> expected = {
      {D::Allow, "public@0:5"},      {D::Redact, "public@5:15"}, {D::Redact, "pii@5:15"},
      {D::Allow, "public@15:19"},    {D::Tokenize, "public@19:27"}, {D::Tokenize, "token@19:27"},
  };
  EXPECT_EQ(adjusted, expected);
}

// One tag of a cell for the step-by-step model: its number as cell_tags()
// gives it, and whether it is a span tag (only those end).
struct ModelTag {
  CapsuleTag tag;
  std::uint32_t number;
  bool ends;
};

struct ModelSpan {
  Span span;
  std::vector<std::uint32_t> numbers;  // of the whole tags, in order
};

// The cut step by step as the events happen, with an ordered map of events
// and a plain list of tag instances: each end removes the one instance it
// belongs to, and nothing if that one is not active.
std::vector<ModelSpan> cut_step_by_step(const std::vector<SpanTag>& span_tags,
                                        const std::vector<CapsuleTag>& column_tags,
                                        const ReadParameters& read_parameters,
                                        const std::vector<CapsuleTag>& capsule_tags, std::size_t length) {
  struct Event {
    std::vector<ModelTag> add;
    std::vector<std::uint32_t> remove;
  };
  std::map<std::uint64_t, Event> events;
  std::uint32_t number = 0;
  for (const SpanTag& span_tag : span_tags) {
    events[span_tag.start].add.push_back({span_tag.tag, number, true});
    events[span_tag.end].remove.push_back(number);
    ++number;
  }
  for (const CapsuleTag& t : capsule_tags) events[0].add.push_back({t, number++, false});
  for (const CapsuleTag& t : column_tags) events[0].add.push_back({t, number++, false});
  std::vector<ModelTag> active;
  const auto span_over_active = [&active](std::size_t start) {
    ModelSpan model;
    model.span = plain_span(start, 0);
    model.span.policy_request = {{"tags", {}}, {"readParameters", {}}, {"domainIdentity", {}}};
    for (const ModelTag& t : active) {
      model.span.policy_request["tags"][t.tag.name] = t.tag.value;
      model.span.whole_tags.push_back(t.tag);
      model.numbers.push_back(t.number);
    }
    return model;
  };
  std::vector<ModelSpan> out;
  ModelSpan current = span_over_active(0);
  std::uint64_t tail = 0;
  for (const auto& [offset, event] : events) {
    current.span.end = offset;
    if (current.span.start < offset) {
      current.span.policy_request["readParameters"] = read_parameters;
      out.push_back(current);
    }
    for (const std::uint32_t ended : event.remove) {
      std::erase_if(active, [ended](const ModelTag& t) { return t.ends && t.number == ended; });
    }
    active.insert(active.end(), event.add.begin(), event.add.end());
    current = span_over_active(offset);
    tail = offset;
  }
  if (tail < length) {
    ModelSpan model = span_over_active(tail);
    model.span.end = length;
    model.span.policy_request["readParameters"] = read_parameters;
    out.push_back(model);
  }
  return out;
}

// tests/policies/read_policy.wat: the first rule whose tag name the request
// carries decides.
PolicyDecision read_policy_decision(const Span& span) {
  static const std::pair<std::string, PolicyDecision> kRules[] = {{"top_secret", PolicyDecision::DenyCapsule},
                                                                   {"secret", PolicyDecision::DenyRecord},
                                                                   {"pii", PolicyDecision::Redact},
                                                                   {"token", PolicyDecision::Tokenize},
                                                                   {"public", PolicyDecision::Allow}};
  const TagMap& tags = span.policy_request.at("tags");
  for (const auto& [name, decision] : kRules) {
    if (tags.contains(name)) return decision;
  }
  return PolicyDecision::NoMatch;
}

// The model's spans rendered as enforcement renders them.
WorkspaceRead render_step_by_step(const std::vector<ModelSpan>& spans, std::string_view data, std::size_t tags) {
  WorkspaceRead out;
  out.counts.resize(tags);
  std::string rendered;
  std::vector<std::string> adjusted;
  TagCounts counts(tags);
  bool previously_redacted = false;
  for (const ModelSpan& model : spans) {
    const PolicyDecision decision = read_policy_decision(model.span);
    const std::size_t before = rendered.size();
    if (decision == PolicyDecision::DenyRecord || decision == PolicyDecision::DenyCapsule) {
      out.outcome = decision;
      return out;
    }
    if (decision == PolicyDecision::Redact) {
      if (!previously_redacted) rendered += "{redacted}";
      previously_redacted = true;
    } else {
      previously_redacted = false;
      if (model.span.start > model.span.end || model.span.end > data.size()) {
        out.failure = SessionError{SessionErrorKind::OPAError,
                                   "Span is out of bounds. Data element: [0:" + std::to_string(data.size()) +
                                       "], span: [" + std::to_string(model.span.start) + ":" +
                                       std::to_string(model.span.end) + "]"}
                          .display();
        return out;
      }
      rendered += data.substr(model.span.start, model.span.end - model.span.start);
    }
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
// ends before starts all come up often: the spans and their requests, and
// what a workspace renders from them under a real policy, agree with the
// rule followed step by step.
TEST(SpanWorkspace, AgreesWithTheStepByStepCutOnRandomCells) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  std::mt19937 rng(7);
  const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const std::vector<std::string> names = {"pii", "public", "token", "a", "secret", "top_secret"};
  // Deciding names rarely, so that most cells render.
  const auto random_tag = [&] {
    return tag(names[pick(pick(10) == 0 ? names.size() : 4)], std::to_string(pick(2)));
  };
  const ReadParameters read_parameters = {{"p", "1"}};
  const DomainIdentity identity;
  SpanWorkspace workspace(read_parameters, identity);
  int rendered = 0;
  for (int round = 0; round < 5000; ++round) {
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column_tags, capsule_tags;
    for (unsigned i = pick(7); i > 0; --i) span_tags.push_back({random_tag(), pick(12), pick(12)});
    for (unsigned i = pick(3); i > 0; --i) column_tags.push_back(random_tag());
    for (unsigned i = pick(2); i > 0; --i) capsule_tags.push_back(random_tag());
    const std::string data(pick(11), 'x');
    const std::vector<ModelSpan> expected =
        cut_step_by_step(span_tags, column_tags, read_parameters, capsule_tags, data.size());
    std::vector<Span> expected_spans;
    for (const ModelSpan& model : expected) expected_spans.push_back(model.span);
    ASSERT_TRUE(same_spans(generate_spans(span_tags, column_tags, read_parameters, capsule_tags, {}, data.size()),
                           expected_spans))
        << "round " << round;

    const std::vector<CellTag> tags = cell_tags(span_tags, capsule_tags, column_tags);
    const WorkspaceRead read = read_cell(workspace, tags, data, *engine);
    ASSERT_EQ(read, render_step_by_step(expected, data, tags.size())) << "round " << round;
    rendered += read.failure.empty() && read.outcome == PolicyDecision::NoMatch ? 1 : 0;
  }
  EXPECT_GT(rendered, 2500);
}

}  // namespace
}  // namespace solvantrix::session
