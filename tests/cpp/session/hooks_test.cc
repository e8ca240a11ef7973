/*
 * Tests run_hooks, which sends a table's cells to data-tagging hooks through a DataHookInvoker,
 * maps the character-indexed spans of the answers to byte offsets, adds them to each cell's span
 * tags and de-duplicates capsule-wide, column and span tags, and combine_span_tags, which merges
 * spans of one identity. FakeInvoker plays the service: it records each call and its input and
 * answers with a given function. Several cases set the real code against step-by-step versions
 * written here and step_by_step::combine, over fixed and seeded random inputs, comparing
 * describe() text. A "data-structure-classifier" hook tags columns without calling the invoker.
 */
#include "session/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>

#include "common/utf8.h"
#include "session/span_tag_merging.h"
#include "step_by_step_merge.h"

namespace solvantrix::session {
namespace {

using api::models::DataTaggingHookResponse;
using api::models::Tag;
using capsule::Bytes;
using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;

// Copies the bytes as given, without checking, so cells that are not UTF-8 can be made.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Defaults: value "v", source "s", version 1.0.0. Tags differing only in value merge, tags
// differing in source don't (MergesTouchingSameIdentityInOnePass).
CapsuleTag tag(std::string name, std::string value = "v", std::string source = "s",
               capsule::HookVersion version = {1, 0, 0}) {
  return CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), std::move(source), version};
}

SpanTag span(CapsuleTag t, std::uint64_t start, std::uint64_t end) { return SpanTag{std::move(t), start, end}; }

// The service's form of a tag: string type, source "s", version as optional text; the third
// argument is the value.
Tag service_tag(std::string name, std::optional<std::string> version = "1.0.0", std::string value = "v") {
  return Tag{std::move(name), std::move(value), api::models::TagTypeField::String, "s", std::move(version)};
}

// Answers every hook call with what `answer` makes of the input.
class FakeInvoker final : public DataHookInvoker {
 public:
  using Answer = std::function<Result<DataTaggingHookResponse>(const std::string&, const api::models::DataTaggingHookInput&)>;
  explicit FakeInvoker(Answer answer) : answer_(std::move(answer)) {}
  Result<DataTaggingHookResponse> invoke_hook(const api::apis::Configuration&, const std::string&,
                                              const std::optional<std::string>&, const std::string& hook_name,
                                              api::models::DataTaggingHookInput input) override {
    // Recorded before answering, so a failing answer still counts as a call.
    calls.push_back(hook_name);
    inputs.push_back(input);
    return answer_(hook_name, input);
  }
  std::vector<std::string> calls;
  std::vector<api::models::DataTaggingHookInput> inputs;

 private:
  Answer answer_;
};

// One answer element per sent element, each with the given span entries.
FakeInvoker::Answer spans_for_every_element(std::vector<api::models::TagSetSpanTagsInner> entries,
                                            std::vector<Tag> capsule_tags = {}) {
  // Answers with version "2.1.0", which comes back as the hook's version in run_hooks' result; one
  // record per input record and, in it, one tag set per element, each with the same capsule tags
  // and span entries.
  return [=](const std::string&, const api::models::DataTaggingHookInput& input) -> Result<DataTaggingHookResponse> {
    DataTaggingHookResponse response;
    response.version = "2.1.0";
    for (const auto& record : input.records) {
      api::models::DataTaggingHookResponseRecordsInner out;
      for (std::size_t i = 0; i < record.elements.size(); ++i) {
        out.elements.push_back(api::models::TagSet{capsule_tags, entries});
      }
      response.records.push_back(std::move(out));
    }
    return response;
  };
}

api::models::WriteContextConfigInfoRequiredHooksInner hook(std::string name) {
  return {std::move(name), "", api::models::Mode::Sync};
}

// A cell's tags after one remote hook that answers `entries` for it.
Result<std::vector<capsule::HookInfo>> run_remote_hook(std::string_view text, std::vector<api::models::TagSetSpanTagsInner> entries,
                                                       Rows& rows) {
  // One column, not skipped; `rows` is replaced by one cell holding `text`, and the caller reads
  // its tags even after a failure.
  std::vector<Column> columns{Column{"c", {}, false}};
  rows = Rows{{DataElement{bytes(text), {}}}};
  std::vector<Tag> wide;
  FakeInvoker invoker(spans_for_every_element(std::move(entries)));
  return run_hooks("dm-1", "w", {}, {hook("remote")}, columns, rows, invoker, wide);
}

TEST(RunHooksTest, HookSpansAreMappedFromCharactersToBytes) {
  // Five characters, the second of two bytes.
  const std::string_view text = "a\xC3\xA9" "bcd";
  Rows rows;
  // Characters 1..5: character 1 starts at byte 1, the second character takes two bytes, so the
  // end of the five characters is byte 6.
  ASSERT_TRUE(run_remote_hook(text, {{1, 5, {service_tag("t")}}}, rows));
  ASSERT_EQ(rows[0][0].tags.size(), 1u);
  EXPECT_EQ(rows[0][0].tags[0].start, 1u);
  EXPECT_EQ(rows[0][0].tags[0].end, 6u);

  struct Case {
    std::int64_t start, end;
  };
  // End 6 lies past the five characters; -1 and -2 become indices far past the end. All three fail
  // alike.
  const Case past_the_text[] = {
      {1, 6},
      {0, -1},  // the service's -1, as 2^64 - 1
      {-2, 2},
  };
  for (const Case& c : past_the_text) {
    auto result = run_remote_hook(text, {{c.start, c.end, {service_tag("t")}}}, rows);
    ASSERT_FALSE(result) << c.start << ":" << c.end;
    EXPECT_EQ(result.error().display(),
              "Error: failed to convert rune index to byte index: Error(\"span tag rune byte index not processed\")")
        << c.start << ":" << c.end;
    // The failed entry leaves no tag in the cell.
    EXPECT_TRUE(rows[0][0].tags.empty());
  }
}

TEST(CombineSpanTagsTest, MergesTouchingSameIdentityInOnePass) {
  std::vector<SpanTag> touching{span(tag("t", "first"), 0, 5), span(tag("t", "second"), 5, 9)};
  combine_span_tags(touching);
  ASSERT_EQ(touching.size(), 1u);
  EXPECT_EQ(touching[0].start, 0u);
  EXPECT_EQ(touching[0].end, 9u);
  // The merged tag keeps the value of the first one.
  EXPECT_EQ(touching[0].tag.value, "first");

  std::vector<SpanTag> other_source{span(tag("t", "v", "a"), 0, 5), span(tag("t", "v", "b"), 5, 9)};
  combine_span_tags(other_source);
  // Different sources: two identities, nothing merged.
  EXPECT_EQ(other_source.size(), 2u);

  // A overlaps B, B overlaps C, A does not overlap C: A and C widen over B.
  std::vector<SpanTag> chain{span(tag("t"), 0, 2), span(tag("t"), 3, 6), span(tag("t"), 5, 9)};
  chain[0].end = 3;
  combine_span_tags(chain);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].start, 0u);
  EXPECT_EQ(chain[0].end, 6u);
  EXPECT_EQ(chain[1].start, 3u);
  // The two widened spans overlap, yet the test requires them to stay apart.
  EXPECT_EQ(chain[1].end, 9u);
}

// ---- The merge and the offset conversion against a step-by-step version:
// every tag against every other tag, one walk over the cell per hook entry.

Result<void> step_by_step_offsets(capsule::BytesView data, std::vector<SpanTag>& span_tags) {
  // Collects every start and end character index with a marker, walks the text counting characters
  // and records the byte where each wanted character begins; an index never reached keeps the
  // marker and fails the whole call. Example: "abc" with 0..9 maps 0 to byte 0 but never reaches
  // character 9.
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto invalid = utf8::validation_error(text)) {
    return std::unexpected(make_error(SessionErrorKind::Error, "failed to convert to UTF-8: " + *invalid));
  }
  constexpr std::uint64_t kMarker = UINT64_MAX;
  std::unordered_map<std::uint64_t, std::uint64_t> byte_of;
  for (const SpanTag& s : span_tags) {
    byte_of.emplace(s.start, kMarker);
    byte_of.emplace(s.end, kMarker);
  }
  std::uint64_t character = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (auto found = byte_of.find(character); found != byte_of.end()) found->second = offset;
    // Moves at least one byte even if sequence_length gives 0, so the walk always ends.
    offset += std::max<std::size_t>(utf8::sequence_length(text.substr(offset)), 1);
    ++character;
  }
  // The index equal to the character count maps to the byte size, so a span may end at the text's
  // end: "abc" 0..3 ends at byte 3.
  if (auto found = byte_of.find(character); found != byte_of.end()) found->second = offset;
  for (SpanTag& s : span_tags) {
    for (std::uint64_t* index : {&s.start, &s.end}) {
      if (byte_of.at(*index) == kMarker) {
        return std::unexpected(make_error(SessionErrorKind::Error, "span tag rune byte index not processed"));
      }
      *index = byte_of.at(*index);
    }
  }
  return {};
}

// What the hook step made of one cell's entries, entry by entry.
Result<void> step_by_step_cell(DataElement& cell, const std::vector<api::models::TagSetSpanTagsInner>& entries) {
  for (const auto& entry : entries) {
    auto converted = SpanTag::from_api_span_inner(entry);
    if (!converted) {
      return std::unexpected(
          make_error(SessionErrorKind::OPAError, "failed to convert hook span tag to span tag: " + converted.error()));
    }
    // An entry with no tags converts to an empty list, so nothing is mapped and even 0..99 over
    // "abc" passes.
    if (auto mapped = step_by_step_offsets(cell.data, *converted); !mapped) {
      return std::unexpected(make_error(SessionErrorKind::Error,
                                        "failed to convert rune index to byte index: " + mapped.error().debug()));
    }
    cell.tags.insert(cell.tags.end(), converted->begin(), converted->end());
  }
  return {};
}

// Name, value, source, version and bounds of each tag in order, so a comparison catches order and
// value differences and a failure prints readable text.
std::string describe(std::span<const SpanTag> tags) {
  std::string out;
  for (const SpanTag& t : tags) {
    out += t.tag.name + "/" + t.tag.value + "/" + t.tag.source + "/" + capsule::hook_version_text(t.tag.hook_version) + "[" +
           std::to_string(t.start) + "," + std::to_string(t.end) + ") ";
  }
  return out;
}

// Tags of few identities and values over a small range, inverted spans,
// equal bounds and the largest offsets included.
std::vector<SpanTag> random_span_tags(std::mt19937_64& rng, std::size_t count, std::uint64_t range) {
  std::vector<SpanTag> tags;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t a = rng() % range;
    std::uint64_t b = rng() % 4 == 0 ? rng() % range : a + rng() % 6;
    if (rng() % 50 == 0) b = UINT64_MAX;
    tags.push_back(span(tag(std::string(1, static_cast<char>('a' + rng() % 2)), std::to_string(i),
                            rng() % 5 == 0 ? "other" : "s", {1, 0, static_cast<std::int32_t>(rng() % 2)}),
                        a, b));
  }
  return tags;
}

TEST(CombineSpanTagsTest, GivesTheStepByStepResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // all of one identity
  };
  const Case cases[] = {
      {"empty", {}},
      {"one", {{3, 4}}},
      {"disjoint", {{0, 1}, {5, 6}, {9, 12}}},
      {"touching", {{0, 5}, {5, 9}}},
      {"chain", {{0, 3}, {3, 6}, {5, 9}}},
      {"chain backwards", {{5, 9}, {3, 6}, {0, 3}}},
      {"nested", {{0, 10}, {2, 3}, {4, 5}}},
      {"nested first", {{2, 3}, {0, 10}, {4, 5}}},
      {"equal", {{1, 4}, {1, 4}, {1, 4}}},
      {"inverted", {{6, 2}, {3, 4}, {0, 1}, {2, 2}}},
      {"largest offsets", {{0, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX - 1, 3}}},
      {"later one bridges two", {{0, 2}, {8, 9}, {2, 8}}},
  };
  for (const Case& c : cases) {
    std::vector<SpanTag> tags;
    // Each value is the tag's position, 0, 1, 2, …, so describe shows which input each result came
    // from.
    for (const auto& [start, end] : c.spans) tags.push_back(span(tag("t", std::to_string(tags.size())), start, end));
    std::vector<SpanTag> expected = tags;
    step_by_step::combine(expected);
    combine_span_tags(tags);
    EXPECT_EQ(describe(tags), describe(expected)) << c.name;
  }

  // Fixed seed: a failing round repeats on every run, and ASSERT stops at the first one.
  std::mt19937_64 rng(/*seed=*/16);
  for (int round = 0; round < 400; ++round) {
    // 1 to 40 tags over offsets below 4 to 43.
    std::vector<SpanTag> tags = random_span_tags(rng, 1 + rng() % 40, 4 + rng() % 40);
    std::vector<SpanTag> expected = tags;
    step_by_step::combine(expected);
    combine_span_tags(tags);
    ASSERT_EQ(describe(tags), describe(expected)) << "round " << round;
  }
}

// A hook's span entries for a cell are converted entry by entry, as the
// step-by-step version does; once all converted, the cell's tags are merged.
TEST(RunHooksTest, ConvertsEachCellsEntriesAsEntryByEntry) {
  using Entries = std::vector<api::models::TagSetSpanTagsInner>;
  const Tag good = service_tag("pii");
  // A version that can't be parsed makes the entry fail conversion.
  const Tag bad_version = service_tag("pii", "1.x.0");
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  };
  // The last two cases order a mapping failure and a conversion failure both ways: the failure of
  // the earlier entry must be the one reported.
  const Case cases[] = {
      {"ascii", "hello world", {{0, 5, {good}}, {6, 11, {good, good}}, {11, 11, {good}}}},
      {"multibyte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", {{1, 4, {good}}, {0, 5, {good}}, {4, 4, {}}}},
      {"empty entry list", "abc", {}},
      {"entry without tags", "abc", {{0, 99, {}}}},
      {"past the end after good ones", "abc", {{0, 1, {good}}, {2, 4, {good}}, {0, 3, {good}}}},
      {"negative index", "abc", {{-1, 2, {good}}}},
      {"mapping fails before a conversion failure", "abc", {{0, 9, {good}}, {0, 1, {bad_version}}}},
      {"conversion fails before a mapping failure", "abc", {{0, 1, {good}}, {0, 1, {bad_version}}, {0, 9, {good}}}},
  };
  // Runs one remote hook answering `entries` over the one cell of `rows`.
  const auto run = [](const Entries& entries, Rows& rows) {
    std::vector<Column> columns{Column{"c", {}, false}};
    std::vector<Tag> wide;
    FakeInvoker invoker(spans_for_every_element(entries));
    return run_hooks("dm-1", "w", {}, {hook("remote")}, columns, rows, invoker, wide);
  };
  for (const Case& c : cases) {
    // A caller tag at 0..1 is present before the hook, so the checks cover merging after it and
    // keeping it on failure.
    DataElement expected_cell{bytes(c.text), {span(tag("caller"), 0, 1)}};
    const Result<void> expected = step_by_step_cell(expected_cell, c.entries);
    // Merged only when every entry went through, as run_hooks must do too.
    if (expected) step_by_step::combine(expected_cell.tags.own());

    Rows rows{{DataElement{bytes(c.text), {span(tag("caller"), 0, 1)}}}};
    const Result<std::vector<capsule::HookInfo>> got = run(c.entries, rows);
    // Success, error text and the cell's tags must all match, including the tags left after a
    // failure.
    ASSERT_EQ(got.has_value(), expected.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().debug(), expected.error().debug()) << c.name;
    }
    EXPECT_EQ(describe(rows[0][0].tags), describe(expected_cell.tags)) << c.name;
  }

  // A cell that is not UTF-8 is refused before the hook is asked, with or
  // without entries that would fail.
  for (const Entries& entries : {Entries{{0, 1, {good}}}, Entries{{0, 1, {bad_version}}}}) {
    Rows rows{{DataElement{bytes("a\xFF"), {span(tag("caller"), 0, 1)}}}};
    const Result<std::vector<capsule::HookInfo>> got = run(entries, rows);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 0, column 0)");
    // Only the caller's tag remains.
    EXPECT_EQ(rows[0][0].tags.size(), 1u);
  }

  // Many entries over a longer text of mixed widths.
  std::mt19937_64 rng(/*seed=*/8);
  std::string text;
  // 300 characters of mixed widths from a seeded generator.
  for (int i = 0; i < 300; ++i) text += (rng() % 3 == 0) ? "\xC3\xA9" : (rng() % 5 == 0 ? "\xE2\x82\xAC" : "x");
  Entries entries;
  for (int i = 0; i < 500; ++i) {
    // Starts below 290 and lengths up to 9 characters end at most at 298, within the 300
    // characters, so every entry maps.
    const std::int64_t a = static_cast<std::int64_t>(rng() % 290);
    entries.push_back({a, a + static_cast<std::int64_t>(rng() % 10), {service_tag(i % 2 ? "a" : "b")}});
  }
  DataElement expected_cell{bytes(text), {}};
  ASSERT_TRUE(step_by_step_cell(expected_cell, entries));
  step_by_step::combine(expected_cell.tags.own());
  Rows rows{{DataElement{bytes(text), {}}}};
  ASSERT_TRUE(run(entries, rows));
  EXPECT_EQ(describe(rows[0][0].tags), describe(expected_cell.tags));
}

TEST(RunHooksTest, WithoutHooksEverythingStaysAsGiven) {
  std::vector<Column> columns{Column{"c", {tag("x"), tag("x")}, false}};
  Rows rows{{DataElement{bytes("\xFF"), {span(tag("t"), 0, 1), span(tag("t"), 0, 1)}}}};
  std::vector<Tag> wide{service_tag("w"), service_tag("w")};
  FakeInvoker invoker(spans_for_every_element({}));
  // No hooks: even duplicate tags and a cell that is not UTF-8 stay as given, the result lists no
  // hook and the invoker is never called.
  auto outcome = run_hooks("dm-1", "ctx", {}, {}, columns, rows, invoker, wide);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(rows[0][0].tags.size(), 2u);
  EXPECT_TRUE(outcome->empty());
  EXPECT_EQ(columns[0].tags.size(), 2u);
  EXPECT_EQ(wide.size(), 2u);
  EXPECT_TRUE(invoker.calls.empty());
}

TEST(RunHooksTest, ClassifierTagsEveryColumnWithoutCallingTheService) {
  std::vector<Column> columns{Column{"a", {}, false}, Column{"b", {}, true}};
  Rows rows{{DataElement{bytes("\xFF"), {}}, DataElement{bytes("y"), {}}}};
  std::vector<Tag> wide;
  FakeInvoker invoker(spans_for_every_element({}));
  // Two classifier hooks still give one tag per column, the skipped column and the cell that is
  // not UTF-8 included, and no hook appears in the result.
  auto outcome = run_hooks("dm-1", "ctx", {},
                               {hook("data-structure-classifier"), hook("data-structure-classifier")}, columns, rows,
                               invoker, wide);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_TRUE(invoker.calls.empty());
  EXPECT_TRUE(outcome->empty());
  for (const Column& column : columns) {
    ASSERT_EQ(column.tags.size(), 1u) << column.name;
    EXPECT_EQ(column.tags[0].name, kColumnKeyTagName);
    EXPECT_EQ(column.tags[0].value, column.name);
    EXPECT_EQ(column.tags[0].source, "data-structure-classifier");
  }
}

TEST(RunHooksTest, RemoteHookTagsAreMergedAfterTheCallersAndDeduplicated) {
  std::vector<Column> columns{Column{"name", {}, false}, Column{"skipped", {}, true}, Column{"city", {}, false}};
  Rows rows{{DataElement{bytes("\xC3\xA9oZ"), {}}, DataElement{bytes("\xFF"), {}}, DataElement{bytes("Oslo"), {}}}};
  std::vector<Tag> wide{service_tag("w", "1.0.0", "mine")};
  // Every element: a span over characters 0..2 and a repeated capsule-wide tag.
  FakeInvoker invoker(spans_for_every_element({{0, 2, {service_tag("pii")}}},
                                              {service_tag("w", "1.0.0", "theirs"), service_tag("new")}));
  auto outcome = run_hooks("dm-1", "ctx", {}, {hook("remote")}, columns, rows, invoker, wide);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  ASSERT_EQ(invoker.inputs.size(), 1u);
  // The skipped column is not sent: two elements, the second "city".
  ASSERT_EQ(invoker.inputs[0].records[0].elements.size(), 2u);
  EXPECT_EQ(invoker.inputs[0].records[0].elements[1].path, "city");
  ASSERT_EQ(outcome->size(), 1u);
  EXPECT_EQ((*outcome)[0].name, "remote");
  EXPECT_EQ((*outcome)[0].version, "2.1.0");
  // The service's "w" has the same name, source and version as the caller's, so only the first,
  // value "mine", stays; "new" is added after it.
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].value, "mine");
  EXPECT_EQ(wide[1].name, "new");
  ASSERT_EQ(rows[0][0].tags.size(), 1u);
  EXPECT_EQ(rows[0][0].tags[0].end, 3u);  // two characters, three bytes
  EXPECT_TRUE(rows[0][1].tags.empty());
  // Each sent cell gets the one span; the skipped cell gets none.
  EXPECT_EQ(rows[0][2].tags.size(), 1u);
}

TEST(RunHooksTest, HostileAndMalformedAnswersFailCleanly) {
  struct Case {
    const char* name;
    FakeInvoker::Answer answer;
    SessionErrorKind kind;
    std::string message_start;
  };
  const auto fixed = [](DataTaggingHookResponse response) {
    return [response](const std::string&, const api::models::DataTaggingHookInput&) -> Result<DataTaggingHookResponse> {
      return response;
    };
  };
  // Zero records for one row, and one record with no elements for one cell: both answers are too
  // short.
  DataTaggingHookResponse too_few_records;
  DataTaggingHookResponse too_few_elements;
  too_few_elements.records.resize(1);
  const Case cases[] = {
      {"span past the end", spans_for_every_element({{0, 50, {service_tag("pii")}}}), SessionErrorKind::Error,
       "failed to convert rune index to byte index: Error(\"span tag rune byte index not processed\")"},
      {"negative start", spans_for_every_element({{-1, 2, {service_tag("pii")}}}), SessionErrorKind::Error,
       "failed to convert rune index to byte index: "},
      {"bad version", spans_for_every_element({{0, 1, {service_tag("pii", "1.x.0")}}}), SessionErrorKind::OPAError,
       "failed to convert hook span tag to span tag: Failed to parse one or more parts into an integer"},
      {"too few records", fixed(too_few_records), SessionErrorKind::CapsuleError, "hook response error: "},
      {"too few elements", fixed(too_few_elements), SessionErrorKind::CapsuleError, "hook response error: "},
      {"hook fails",
       [](const std::string&, const api::models::DataTaggingHookInput&) -> Result<DataTaggingHookResponse> {
         return std::unexpected(make_error(SessionErrorKind::OPAError, "domain_data_tagging_hook_invoke timed out"));
       },
       SessionErrorKind::OPAError, "domain_data_tagging_hook_invoke timed out"},
  };
  for (const Case& c : cases) {
    std::vector<Column> columns{Column{"a", {}, false}};
    Rows rows{{DataElement{bytes("abc"), {}}}};
    std::vector<Tag> wide;
    FakeInvoker invoker(c.answer);
    // Two hooks listed; the first one's failure must stop the run before the second is called.
    auto outcome = run_hooks("dm-1", std::nullopt, {}, {hook("remote"), hook("later")}, columns, rows, invoker, wide);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_TRUE(outcome.error().message.starts_with(c.message_start)) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(invoker.calls.size(), 1u) << c.name << ": later hooks must not run";
  }
}

TEST(RunHooksTest, InputChecks) {
  FakeInvoker invoker(spans_for_every_element({}));
  std::vector<Tag> wide;
  std::vector<Column> columns{Column{"a", {}, true}, Column{"b", {}, false}};
  // Column "a" is skipped but column "b" is checked; the error points at row 1, column 1.
  Rows not_utf8{{DataElement{bytes("ok"), {}}, DataElement{bytes("ok"), {}}}, {DataElement{bytes("ok"), {}}, DataElement{bytes("\xC3"), {}}}};
  auto bad_text = run_hooks("dm-1", "w", {}, {hook("remote")}, columns, not_utf8, invoker, wide);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().display(),
            "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 1, column 1)");

  Rows short_row{{DataElement{bytes("x"), {}}}};
  // One cell for two columns fails even with only the classifier hook.
  auto narrow = run_hooks("dm-1", "w", {}, {hook("data-structure-classifier")}, columns, short_row, invoker, wide);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind, SessionErrorKind::CapsuleError);
}

// The de-duplication after the hooks, every tag against every other tag:
// capsule-wide tags, then column tags, then each cell's span tags.
void step_by_step_deduplicate_capsule_tags(std::vector<Tag>& capsule_tags, std::vector<Column>& columns, Rows& rows) {
  std::vector<Tag> kept;
  for (Tag& tag : capsule_tags) {
    if (std::none_of(kept.begin(), kept.end(), [&](const Tag& other) {
          return other.name == tag.name && other.source == tag.source && other.hook_version == tag.hook_version;
        })) {
      kept.push_back(std::move(tag));
    }
  }
  capsule_tags = std::move(kept);
  const auto matches = [&](const CapsuleTag& tag) {
    return std::any_of(capsule_tags.begin(), capsule_tags.end(), [&](const Tag& wide) {
      return wide.name == tag.name && wide.source == tag.source && wide.hook_version &&
             *wide.hook_version == capsule::hook_version_text(tag.hook_version);
    });
  };
  for (Column& column : columns) std::erase_if(column.tags, matches);
  for (auto& row : rows) {
    for (DataElement& cell : row) erase_if(cell.tags, [&](const SpanTag& s) { return matches(s.tag); });
  }
}

// After the wide tags: column tags keep the first of each identity, span tags that repeat a tag of
// their own column go, and each cell's spans are combined.
void step_by_step_deduplicate(std::vector<Tag>& capsule_tags, std::vector<Column>& columns, Rows& rows) {
  step_by_step_deduplicate_capsule_tags(capsule_tags, columns, rows);
  for (Column& column : columns) {
    std::vector<CapsuleTag> kept;
    for (CapsuleTag& t : column.tags) {
      if (std::none_of(kept.begin(), kept.end(), [&](const CapsuleTag& other) { return capsule::same_identity(other, t); })) {
        kept.push_back(std::move(t));
      }
    }
    column.tags = std::move(kept);
  }
  for (auto& row : rows) {
    for (std::size_t c = 0; c < row.size() && c < columns.size(); ++c) {
      erase_if(row[c].tags, [&](const SpanTag& s) {
        return std::any_of(columns[c].tags.begin(), columns[c].tags.end(),
                           [&](const CapsuleTag& t) { return capsule::same_identity(t, s.tag); });
      });
      step_by_step::combine(row[c].tags.own());
    }
  }
}

// run_hooks with one remote hook that adds nothing: only the de-duplication
// changes the tags.
void deduplicate(std::vector<Tag>& capsule_tags, std::vector<Column>& columns, Rows& rows) {
  FakeInvoker invoker(spans_for_every_element({}));
  auto outcome = run_hooks("dm-1", "w", {}, {hook("remote")}, columns, rows, invoker, capsule_tags);
  ASSERT_TRUE(outcome) << outcome.error().debug();
}

TEST(DeduplicateTest, GivesTheStepByStepResult) {
  std::mt19937_64 rng(/*seed=*/6);
  const auto version = [&]() -> std::optional<std::string> {
    switch (rng() % 3) {
      case 0: return std::nullopt;
      case 1: return "1.0.0";
      default: return "1.0.1";
    }
  };
  const auto capsule_tag = [&] {
    return tag(std::string(1, static_cast<char>('a' + rng() % 3)), std::to_string(rng() % 3), rng() % 2 ? "s" : "t",
               {1, 0, static_cast<std::int32_t>(rng() % 2)});
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Tag> wide;
    for (std::size_t i = rng() % 8; i > 0; --i) {
      // The value is the loop counter, so the kept wide tag shows which duplicate survived; the
      // version may be missing.
      Tag t = service_tag(std::string(1, static_cast<char>('a' + rng() % 3)), version(), std::to_string(i));
      t.source = rng() % 2 ? "s" : "t";
      wide.push_back(std::move(t));
    }
    std::vector<Column> columns{Column{"c", {}, false}};
    for (std::size_t i = rng() % 4; i > 0; --i) columns[0].tags.push_back(capsule_tag());
    Rows rows{{DataElement{bytes("abc"), {}}}};
    for (std::size_t i = rng() % 6; i > 0; --i) {
      const std::uint64_t start = rng() % 3;
      // Spans of length 0 or 1 starting below 3, all within "abc".
      rows[0][0].tags.push_back(span(capsule_tag(), start, start + rng() % 2));
    }

    std::vector<Tag> expected_wide = wide;
    std::vector<Column> expected_columns = columns;
    Rows expected_rows = rows;
    step_by_step_deduplicate(expected_wide, expected_columns, expected_rows);
    deduplicate(wide, columns, rows);
    ASSERT_EQ(wide, expected_wide) << round;
    ASSERT_EQ(columns[0].tags, expected_columns[0].tags) << round;
    ASSERT_EQ(describe(rows[0][0].tags), describe(expected_rows[0][0].tags)) << round;
  }
}

TEST(DeduplicateTest, CapsuleWideVersionedTagRemovesMatchingColumnAndSpanTags) {
  std::vector<Tag> wide{service_tag("pii", "1.0.0"), service_tag("pii", "1.0.0", "dup"), service_tag("other", std::nullopt)};
  std::vector<Column> columns{Column{"c", {tag("pii", "x"), tag("other")}, false}, Column{"d", {}, false}};
  Rows rows{{DataElement{bytes("abc"), {span(tag("pii", "y"), 0, 1), span(tag("other"), 0, 1)}},
             DataElement{bytes("abc"), {span(tag("pii", "y"), 0, 1), span(tag("other"), 0, 1)}}}};
  deduplicate(wide, columns, rows);
  // The two versioned "pii" tags share name, source and version: the first, value "v", stays, with
  // the unversioned "other".
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].value, "v");
  ASSERT_EQ(columns[0].tags.size(), 1u);
  // The versioned wide "pii" removes the column's "pii"; the unversioned wide "other" removes
  // nothing.
  EXPECT_EQ(columns[0].tags[0].name, "other");
  // The versioned capsule-wide tag removes the pii span tags; a column tag
  // removes the span tags of its own cells that repeat it.
  EXPECT_TRUE(rows[0][0].tags.empty());
  ASSERT_EQ(rows[0][1].tags.size(), 1u);
  // Column "d" has no tags, so its cell's "other" span stays.
  EXPECT_EQ(rows[0][1].tags[0].tag.name, "other");
}

// A capsule-wide tag stands in for the column and span tags that it repeats
// from its own source; the same name and version from another source is
// another tag and stays.
TEST(DeduplicateTest, CapsuleWideTagRemovesOnlyTagsOfItsOwnSource) {
  std::vector<Tag> wide{service_tag("pii", "1.0.0")};  // source "s"
  std::vector<Column> columns{Column{"c", {tag("pii", "x", "s"), tag("pii", "x", "other")}, false}, Column{"d", {}, false}};
  Rows rows{{DataElement{bytes("abc"), {}},
             DataElement{bytes("abc"), {span(tag("pii", "y", "other"), 0, 1), span(tag("pii", "y", "s"), 1, 2)}}}};
  deduplicate(wide, columns, rows);
  ASSERT_EQ(wide.size(), 1u);
  ASSERT_EQ(columns[0].tags.size(), 1u);
  // The column tag from source "s" went, the one from "other" stayed.
  EXPECT_EQ(columns[0].tags[0].source, "other");
  ASSERT_EQ(rows[0][1].tags.size(), 1u);
  EXPECT_EQ(rows[0][1].tags[0].tag.source, "other");
  // The remaining span is the "other"-source one at 0..1.
  EXPECT_EQ(rows[0][1].tags[0].start, 0u);
}

}  // namespace
}  // namespace solvantrix::session
