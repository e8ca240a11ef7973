#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "api/models/tag_summary_elided_tags_inner.h"
#include "api/models/tag_summary_unique_tags_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// A summary of tags: tags listed one by one with their counts, and tag names whose
// tags are only counted.
struct TagSummary {
  std::vector<TagSummaryUniqueTagsInner> unique_tags;
  std::vector<TagSummaryElidedTagsInner> elided_tags;

  static constexpr std::string_view kJsonName = "TagSummary";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&TagSummary::unique_tags>("uniqueTags"),
                      json::json_field<&TagSummary::elided_tags>("elidedTags")};
  }
};

}  // namespace solvantrix::api::models
