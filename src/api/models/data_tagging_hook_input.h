#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "api/models/data_tagging_hook_input_records_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The data sent to a remote data-tagging hook: one record per row.
struct DataTaggingHookInput {
  std::vector<DataTaggingHookInputRecordsInner> records;

  static constexpr std::string_view kJsonName = "DataTaggingHookInput";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DataTaggingHookInput::records>("records")};
  }
};

}  // namespace solvantrix::api::models
