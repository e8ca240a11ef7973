#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "api/models/tag_set.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The tags of one record of hook input, one tag set per element.
struct DataTaggingHookResponseRecordsInner {
  std::vector<TagSet> elements;

  static constexpr std::string_view kJsonName = "DataTaggingHookResponseRecordsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DataTaggingHookResponseRecordsInner::elements>("elements")};
  }
};

}  // namespace solvantrix::api::models
