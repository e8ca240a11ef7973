/*
 * Checks process_tags_to_unique_elided, which folds a list of span tags into a summary: unique
 * tags with their occurrence counts, and per tag name an elided entry that replaces them once the
 * name has enough distinct tags (tested at nine, ten and eleven). Tags are told apart by every
 * field of the tag and never by their span offsets. Type and hook version come out in the
 * service's forms. The order of the result depends only on what the input holds, not on its order.
 */
#include "session/tag_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace solvantrix::session {
namespace {

using api::models::TagTypeField;
using capsule::CapsuleTag;
using capsule::SpanTag;
using capsule::TagType;

// Builds a tag with the common defaults (source "hook", string type, hook version 1.0.0), so a
// test states only the fields it varies.
CapsuleTag tag(std::string name, std::string value, std::string source = "hook", TagType type = TagType::Str,
               capsule::HookVersion version = {1, 0, 0}) {
  return CapsuleTag{std::move(name), type, std::move(value), std::move(source), version};
}

// Gives `times` span tags of one tag at offsets [i, i+3], so they overlap and differ in place:
// only the count may change with them, never the number of unique tags.
std::vector<SpanTag> repeated(const CapsuleTag& t, int times) {
  std::vector<SpanTag> out;
  for (int i = 0; i < times; ++i) out.push_back(SpanTag{t, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i + 3)});
  return out;
}

TEST(TagSummary, EmptyInputGivesEmptyLists) {
  const api::models::TagSummary summary = process_tags_to_unique_elided({});
  EXPECT_TRUE(summary.unique_tags.empty());
  EXPECT_TRUE(summary.elided_tags.empty());
}

TEST(TagSummary, EqualTagsAtDifferentOffsetsCountTogether) {
  const api::models::TagSummary summary = process_tags_to_unique_elided(repeated(tag("pii", "name"), 5));
  ASSERT_EQ(summary.unique_tags.size(), 1u);
  EXPECT_EQ(summary.unique_tags[0].occurrences, 5);
  const api::models::Tag& t = summary.unique_tags[0].tag;
  EXPECT_EQ(t.name, "pii");
  EXPECT_EQ(t.value, "name");
  EXPECT_EQ(t.source, "hook");
  EXPECT_EQ(t.type, TagTypeField::String);
  EXPECT_EQ(t.hook_version, "1.0.0");
  EXPECT_TRUE(summary.elided_tags.empty());
}

// Five "pii" tags that each differ from the first in one field (source, type, hook version or
// value) must give five entries of one occurrence each. Five stays under the elision threshold, so
// none is folded away.
TEST(TagSummary, EveryFieldButTheNameSeparatesSubTags) {
  std::vector<SpanTag> tags;
  for (const CapsuleTag& t : {tag("pii", "a"), tag("pii", "a", "other source"), tag("pii", "a", "hook", TagType::Number),
                              tag("pii", "a", "hook", TagType::Str, {1, 0, 1}), tag("pii", "b")}) {
    tags.push_back(SpanTag{t, 0, 1});
  }
  const api::models::TagSummary summary = process_tags_to_unique_elided(tags);
  ASSERT_EQ(summary.unique_tags.size(), 5u);
  for (const auto& entry : summary.unique_tags) EXPECT_EQ(entry.occurrences, 1);
  EXPECT_TRUE(std::any_of(summary.unique_tags.begin(), summary.unique_tags.end(), [](const auto& e) {
    return e.tag.type == TagTypeField::Number && e.tag.hook_version == "1.0.0";
  }));
  EXPECT_TRUE(std::any_of(summary.unique_tags.begin(), summary.unique_tags.end(),
                          [](const auto& e) { return e.tag.hook_version == "1.0.1"; }));
}

TEST(TagSummary, TenDistinctTagsOfOneNameAreElidedNineAreNot) {
  struct Case {
    int distinct;
    bool elided;
  };
  // With distinct = 10 the emails add up to 3 + 9 = 12 occurrences, hence distinct + 2 below. The
  // "name" tag stays in unique_tags whether or not "email" is elided.
  for (const Case c : {Case{9, false}, Case{10, true}, Case{11, true}}) {
    std::vector<SpanTag> tags;
    for (int i = 0; i < c.distinct; ++i) {
      // The first value occurs three times, the others once.
      for (const SpanTag& t : repeated(tag("email", "v" + std::to_string(i)), i == 0 ? 3 : 1)) tags.push_back(t);
    }
    tags.push_back(SpanTag{tag("name", "x"), 0, 1});
    const api::models::TagSummary summary = process_tags_to_unique_elided(tags);
    if (c.elided) {
      ASSERT_EQ(summary.elided_tags.size(), 1u) << c.distinct;
      EXPECT_EQ(summary.elided_tags[0].tag_name, "email");
      EXPECT_EQ(summary.elided_tags[0].num_unique_tags, c.distinct);
      EXPECT_EQ(summary.elided_tags[0].total_occurrences, c.distinct + 2);
      ASSERT_EQ(summary.unique_tags.size(), 1u);
      EXPECT_EQ(summary.unique_tags[0].tag.name, "name");
    } else {
      EXPECT_TRUE(summary.elided_tags.empty());
      EXPECT_EQ(summary.unique_tags.size(), static_cast<std::size_t>(c.distinct + 1));
    }
  }
}

// The third version covers a negative part and the largest 32-bit value, both printed in plain
// decimal. The span [0, 0] is empty but still yields a unique tag.
TEST(TagSummary, ServiceTypeNamesAndVersionTexts) {
  struct Case {
    TagType type;
    TagTypeField field;
    capsule::HookVersion version;
    std::string version_text;
  };
  const std::vector<Case> cases = {
      {TagType::Unary, TagTypeField::Unary, {0, 0, 0}, "0.0.0"},
      {TagType::Str, TagTypeField::String, {1, 2, 3}, "1.2.3"},
      {TagType::Number, TagTypeField::Number, {-1, 10, 2147483647}, "-1.10.2147483647"},
      {TagType::Boolean, TagTypeField::Boolean, {1, 0, 0}, "1.0.0"},
      {TagType::Date, TagTypeField::Date, {1, 0, 0}, "1.0.0"},
  };
  for (const Case& c : cases) {
    const api::models::TagSummary summary =
        process_tags_to_unique_elided({SpanTag{tag("t", "v", "s", c.type, c.version), 0, 0}});
    ASSERT_EQ(summary.unique_tags.size(), 1u);
    EXPECT_EQ(summary.unique_tags[0].tag.type, c.field);
    EXPECT_EQ(summary.unique_tags[0].tag.hook_version, c.version_text);
  }
}

// Eight tags over names n0, n1 and n2, all with distinct values, so no name reaches elision. The
// reversed input must give the same tags in the same positions, not merely the same set.
TEST(TagSummary, EqualInputsGiveEqualOrders) {
  std::vector<SpanTag> tags;
  for (int i = 0; i < 8; ++i) tags.push_back(SpanTag{tag("n" + std::to_string(i % 3), std::to_string(i)), 0, 1});
  std::vector<SpanTag> reversed(tags.rbegin(), tags.rend());
  const api::models::TagSummary a = process_tags_to_unique_elided(tags);
  const api::models::TagSummary b = process_tags_to_unique_elided(reversed);
  ASSERT_EQ(a.unique_tags.size(), b.unique_tags.size());
  for (std::size_t i = 0; i < a.unique_tags.size(); ++i) EXPECT_EQ(a.unique_tags[i].tag, b.unique_tags[i].tag);
}

}  // namespace
}  // namespace solvantrix::session
