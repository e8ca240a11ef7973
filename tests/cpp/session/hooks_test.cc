#include "session/hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace solvantrix::session {
namespace {

using api::models::DataTaggingHookResponse;
using api::models::Tag;
using capsule::Bytes;
using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

CapsuleTag tag(std::string name, std::string value = "v", std::string source = "s",
               capsule::HookVersion version = {1, 0, 0}) {
  return CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), std::move(source), version};
}

SpanTag span(CapsuleTag t, std::uint64_t start, std::uint64_t end) { return SpanTag{std::move(t), start, end}; }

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

TEST(SpansToByteIdxTest, MapsCharactersToBytes) {
  // Five characters, the second of two bytes.
  const Bytes data = bytes("a\xC3\xA9" "bcd");
  std::vector<SpanTag> spans{span(tag("t"), 1, 5)};
  ASSERT_TRUE(spans_to_byte_idx(data, spans));
  EXPECT_EQ(spans[0].start, 1u);
  EXPECT_EQ(spans[0].end, 6u);

  struct Case {
    std::uint64_t start, end;
    const char* error;
  };
  const Case failures[] = {
      {1, 6, "span tag rune byte index not processed"},
      {0, UINT64_MAX, "span tag rune byte index not processed"},  // -1 from the service
      {UINT64_MAX - 1, 2, "span tag rune byte index not processed"},
  };
  for (const Case& c : failures) {
    std::vector<SpanTag> bad{span(tag("t"), c.start, c.end)};
    auto result = spans_to_byte_idx(data, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SessionErrorKind::Error);
    EXPECT_EQ(result.error().message, c.error);
  }
  std::vector<SpanTag> any{span(tag("t"), 0, 1)};
  auto not_utf8 = spans_to_byte_idx(bytes("\xFF"), any);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message.starts_with("failed to convert to UTF-8: ")) << not_utf8.error().message;
}

TEST(CombineSpanTagsTest, MergesTouchingSameIdentityInOnePass) {
  std::vector<SpanTag> touching{span(tag("t", "first"), 0, 5), span(tag("t", "second"), 5, 9)};
  combine_span_tags(touching);
  ASSERT_EQ(touching.size(), 1u);
  EXPECT_EQ(touching[0].start, 0u);
  EXPECT_EQ(touching[0].end, 9u);
  EXPECT_EQ(touching[0].tag.value, "first");

  std::vector<SpanTag> other_source{span(tag("t", "v", "a"), 0, 5), span(tag("t", "v", "b"), 5, 9)};
  combine_span_tags(other_source);
  EXPECT_EQ(other_source.size(), 2u);

  // A overlaps B, B overlaps C, A does not overlap C: A and C widen over B.
  std::vector<SpanTag> chain{span(tag("t"), 0, 2), span(tag("t"), 3, 6), span(tag("t"), 5, 9)};
  chain[0].end = 3;
  combine_span_tags(chain);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].start, 0u);
  EXPECT_EQ(chain[0].end, 6u);
  EXPECT_EQ(chain[1].start, 3u);
  EXPECT_EQ(chain[1].end, 9u);
}

TEST(ProcessHooksTest, WithoutHooksEverythingStaysAsGiven) {
  std::vector<Column> columns{Column{"c", {tag("x"), tag("x")}, false}};
  Rows rows{{DataElement{bytes("\xFF"), {span(tag("t"), 0, 1), span(tag("t"), 0, 1)}}}};
  std::vector<Tag> wide{service_tag("w"), service_tag("w")};
  FakeInvoker invoker(spans_for_every_element({}));
  auto outcome = process_hooks("dm-1", "ctx", {}, {}, columns, rows, invoker, wide);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->span_tags.size(), 2u);
  EXPECT_TRUE(outcome->hook_info.empty());
  EXPECT_EQ(columns[0].tags.size(), 2u);
  EXPECT_EQ(wide.size(), 2u);
  EXPECT_TRUE(invoker.calls.empty());
}

TEST(ProcessHooksTest, ClassifierTagsEveryColumnWithoutCallingTheService) {
  std::vector<Column> columns{Column{"a", {}, false}, Column{"b", {}, true}};
  Rows rows{{DataElement{bytes("\xFF"), {}}, DataElement{bytes("y"), {}}}};
  std::vector<Tag> wide;
  FakeInvoker invoker(spans_for_every_element({}));
  auto outcome = process_hooks("dm-1", "ctx", {},
                               {hook("data-structure-classifier"), hook("data-structure-classifier")}, columns, rows,
                               invoker, wide);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_TRUE(invoker.calls.empty());
  EXPECT_TRUE(outcome->hook_info.empty());
  for (const Column& column : columns) {
    ASSERT_EQ(column.tags.size(), 1u) << column.name;
    EXPECT_EQ(column.tags[0].name, kColumnKeyTagName);
    EXPECT_EQ(column.tags[0].value, column.name);
    EXPECT_EQ(column.tags[0].source, "data-structure-classifier");
  }
}

TEST(ProcessHooksTest, RemoteHookTagsAreMergedAfterTheCallersAndDeduplicated) {
  std::vector<Column> columns{Column{"name", {}, false}, Column{"skipped", {}, true}, Column{"city", {}, false}};
  Rows rows{{DataElement{bytes("\xC3\xA9oZ"), {}}, DataElement{bytes("\xFF"), {}}, DataElement{bytes("Oslo"), {}}}};
  std::vector<Tag> wide{service_tag("w", "1.0.0", "mine")};
  // Every element: a span over characters 0..2 and a repeated capsule-wide tag.
  FakeInvoker invoker(spans_for_every_element({{0, 2, {service_tag("pii")}}},
                                              {service_tag("w", "1.0.0", "theirs"), service_tag("new")}));
  auto outcome = process_hooks("dm-1", "ctx", {}, {hook("remote")}, columns, rows, invoker, wide);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  ASSERT_EQ(invoker.inputs.size(), 1u);
  ASSERT_EQ(invoker.inputs[0].records[0].elements.size(), 2u);
  EXPECT_EQ(invoker.inputs[0].records[0].elements[1].path, "city");
  ASSERT_EQ(outcome->hook_info.size(), 1u);
  EXPECT_EQ(outcome->hook_info[0].name, "remote");
  EXPECT_EQ(outcome->hook_info[0].version, "2.1.0");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].value, "mine");
  EXPECT_EQ(wide[1].name, "new");
  ASSERT_EQ(rows[0][0].tags.size(), 1u);
  EXPECT_EQ(rows[0][0].tags[0].end, 3u);  // two characters, three bytes
  EXPECT_TRUE(rows[0][1].tags.empty());
  EXPECT_EQ(rows[0][2].tags.size(), 1u);
  EXPECT_EQ(outcome->span_tags.size(), 2u);
}

TEST(ProcessHooksTest, HostileAndMalformedAnswersFailCleanly) {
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
    auto outcome = process_hooks("dm-1", std::nullopt, {}, {hook("remote"), hook("later")}, columns, rows, invoker, wide);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_TRUE(outcome.error().message.starts_with(c.message_start)) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(invoker.calls.size(), 1u) << c.name << ": later hooks must not run";
  }
}

TEST(ProcessHooksTest, InputChecks) {
  FakeInvoker invoker(spans_for_every_element({}));
  std::vector<Tag> wide;
  std::vector<Column> columns{Column{"a", {}, true}, Column{"b", {}, false}};
  Rows not_utf8{{DataElement{bytes("ok"), {}}, DataElement{bytes("ok"), {}}}, {DataElement{bytes("ok"), {}}, DataElement{bytes("\xC3"), {}}}};
  auto bad_text = process_hooks("dm-1", "w", {}, {hook("remote")}, columns, not_utf8, invoker, wide);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().display(),
            "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 1, column 1)");

  Rows short_row{{DataElement{bytes("x"), {}}}};
  auto narrow = process_hooks("dm-1", "w", {}, {hook("data-structure-classifier")}, columns, short_row, invoker, wide);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind, SessionErrorKind::CapsuleError);
}

TEST(DeduplicateTest, CapsuleWideVersionedTagRemovesMatchingColumnAndSpanTags) {
  std::vector<Tag> wide{service_tag("pii", "1.0.0"), service_tag("pii", "1.0.0", "dup"), service_tag("other", std::nullopt)};
  std::vector<Column> columns{Column{"c", {tag("pii", "x"), tag("other")}, false}};
  Rows rows{{DataElement{bytes("abc"), {span(tag("pii", "y"), 0, 1), span(tag("other"), 0, 1)}}}};
  deduplicate_capsule_tags(wide, columns, rows);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].value, "v");
  ASSERT_EQ(columns[0].tags.size(), 1u);
  EXPECT_EQ(columns[0].tags[0].name, "other");
  ASSERT_EQ(rows[0][0].tags.size(), 1u);
  EXPECT_EQ(rows[0][0].tags[0].tag.name, "other");

  deduplicate_column_tags(columns, rows);
  EXPECT_TRUE(rows[0][0].tags.empty());
}

// A capsule-wide tag stands in for the column and span tags that it repeats
// from its own source; the same name and version from another source is
// another tag and stays.
TEST(DeduplicateTest, CapsuleWideTagRemovesOnlyTagsOfItsOwnSource) {
  std::vector<Tag> wide{service_tag("pii", "1.0.0")};  // source "s"
  std::vector<Column> columns{Column{"c", {tag("pii", "x", "s"), tag("pii", "x", "other")}, false}};
  Rows rows{{DataElement{bytes("abc"), {span(tag("pii", "y", "other"), 0, 1), span(tag("pii", "y", "s"), 1, 2)}}}};
  deduplicate_capsule_tags(wide, columns, rows);
  ASSERT_EQ(wide.size(), 1u);
  ASSERT_EQ(columns[0].tags.size(), 1u);
  EXPECT_EQ(columns[0].tags[0].source, "other");
  ASSERT_EQ(rows[0][0].tags.size(), 1u);
  EXPECT_EQ(rows[0][0].tags[0].tag.source, "other");
  EXPECT_EQ(rows[0][0].tags[0].start, 0u);
}

}  // namespace
}  // namespace solvantrix::session
