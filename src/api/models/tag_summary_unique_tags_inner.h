#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "api/models/tag.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// One listed tag of a summary and how often it occurs.
struct TagSummaryUniqueTagsInner {
  Tag tag;
  std::int32_t occurrences = 0;

  static constexpr std::string_view kJsonName = "TagSummaryUniqueTagsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&TagSummaryUniqueTagsInner::tag>("tag"),
                      json::json_field<&TagSummaryUniqueTagsInner::occurrences>("occurrences")};
  }
};

}  // namespace solvantrix::api::models
