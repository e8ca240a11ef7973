#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/data_tagging_hook_response_records_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// A hook's tags, paired with its input by position (records, then elements); the
// shape is not compared with the input.
struct DataTaggingHookResponse {
  std::string version;
  std::vector<DataTaggingHookResponseRecordsInner> records;

  static constexpr std::string_view kJsonName = "DataTaggingHookResponse";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DataTaggingHookResponse::version>("version"),
                      json::json_field<&DataTaggingHookResponse::records>("records")};
  }
};

}  // namespace solvantrix::api::models
