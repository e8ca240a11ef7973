#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "api/models/data_tagging_hook_input_records_inner_elements_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// One row of hook input: one element per classified column.
struct DataTaggingHookInputRecordsInner {
  std::vector<DataTaggingHookInputRecordsInnerElementsInner> elements;

  static constexpr std::string_view kJsonName = "DataTaggingHookInputRecordsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DataTaggingHookInputRecordsInner::elements>("elements")};
  }
};

}  // namespace solvantrix::api::models
