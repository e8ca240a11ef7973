// The write road over cells lent by their caller: hooks and de-duplication
// change the cells the road works on, never the caller's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/hooks.h"

namespace solvantrix::session {
namespace {

using api::models::DataTaggingHookResponse;
using api::models::Tag;
using capsule::Bytes;
using capsule::CapsuleTag;
using capsule::CellBytes;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using capsule::SpanTagList;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

CapsuleTag tag(std::string name, std::string source = "s") {
  return CapsuleTag{std::move(name), capsule::TagType::Str, "v", std::move(source), {1, 0, 0}};
}

// Every element tagged "pii" over its first character, and the capsule-wide
// tag "dup" (of source "s", version 1.0.0).
class TaggingInvoker final : public DataHookInvoker {
 public:
  Result<DataTaggingHookResponse> invoke_hook(const api::apis::Configuration&, const std::string&,
                                              const std::optional<std::string>&, const std::string&,
                                              api::models::DataTaggingHookInput input) override {
    DataTaggingHookResponse response;
    response.version = "1.0.0";
    const Tag pii{"pii", "v", api::models::TagTypeField::String, "s", "1.0.0"};
    const Tag dup{"dup", "v", api::models::TagTypeField::String, "s", "1.0.0"};
    for (const auto& record : input.records) {
      api::models::DataTaggingHookResponseRecordsInner out;
      for (std::size_t i = 0; i < record.elements.size(); ++i) out.elements.push_back({{dup}, {{0, 1, {pii}}}});
      response.records.push_back(std::move(out));
    }
    return response;
  }
};

TEST(LentCellsTest, HooksAndDeduplicationChangeCopiesNotTheLender) {
  // The caller's cells: a span tag the hook's capsule-wide tag removes, two
  // touching span tags that merge, and a cell without span tags.
  const std::vector<std::vector<DataElement>> caller = {{
      DataElement{bytes("abc"), {SpanTag{tag("dup"), 0, 1}, SpanTag{tag("keep", "other"), 1, 2}}},
      DataElement{bytes("defg"), {SpanTag{tag("m"), 0, 2}, SpanTag{tag("m"), 2, 4}}},
      DataElement{bytes("h"), {}},
  }};
  const std::vector<std::vector<DataElement>> before = caller;
  Rows rows(1);
  for (const DataElement& cell : caller[0]) {
    rows[0].push_back(DataElement{CellBytes::lent(cell.data), SpanTagList::lent(cell.tags)});
  }
  std::vector<Column> columns{Column{"a", {}, false}, Column{"b", {}, false}, Column{"c", {}, false}};
  std::vector<Tag> wide;
  TaggingInvoker invoker;
  auto outcome = run_hooks("dm-1", "ctx", {}, {{"remote", "", api::models::Mode::Sync}}, columns, rows, invoker, wide);
  ASSERT_TRUE(outcome) << outcome.error().debug();

  const auto names = [](const SpanTagList& tags) {
    std::vector<std::string> out;
    for (const SpanTag& span : tags) out.push_back(span.tag.name + "@" + std::to_string(span.start) + "-" +
                                                   std::to_string(span.end));
    return out;
  };
  EXPECT_EQ(names(rows[0][0].tags), (std::vector<std::string>{"keep@1-2", "pii@0-1"}));
  EXPECT_EQ(names(rows[0][1].tags), (std::vector<std::string>{"m@0-4", "pii@0-1"}));
  EXPECT_EQ(names(rows[0][2].tags), (std::vector<std::string>{"pii@0-1"}));
  // The bytes were only read: still lent.
  EXPECT_TRUE(rows[0][1].data.is_lent());
  EXPECT_EQ(rows[0][1].data.data(), caller[0][1].data.data());
  for (std::size_t c = 0; c < caller[0].size(); ++c) {
    EXPECT_EQ(caller[0][c].data, before[0][c].data) << c;
    EXPECT_EQ(caller[0][c].tags, before[0][c].tags) << c;
  }
}

}  // namespace
}  // namespace solvantrix::session
