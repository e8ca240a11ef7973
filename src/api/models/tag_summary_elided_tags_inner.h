#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// A tag name whose tags a summary only counts.
struct TagSummaryElidedTagsInner {
  std::string tag_name;
  std::int32_t num_unique_tags = 0;  // distinct tags under the name
  std::int32_t total_occurrences = 0;  // occurrences of all of them

  static constexpr std::string_view kJsonName = "TagSummaryElidedTagsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&TagSummaryElidedTagsInner::tag_name>("tagName"),
                      json::json_field<&TagSummaryElidedTagsInner::num_unique_tags>("numUniqueTags"),
                      json::json_field<&TagSummaryElidedTagsInner::total_occurrences>("totalOccurrences")};
  }
};

}  // namespace solvantrix::api::models
