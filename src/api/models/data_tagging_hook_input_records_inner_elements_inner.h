#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// One cell of hook input.
struct DataTaggingHookInputRecordsInnerElementsInner {
  std::string content;  // the cell's data
  std::string path;  // the column name

  static constexpr std::string_view kJsonName = "DataTaggingHookInputRecordsInnerElementsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DataTaggingHookInputRecordsInnerElementsInner::content>("content"),
                      json::json_field<&DataTaggingHookInputRecordsInnerElementsInner::path>("path")};
  }
};

}  // namespace solvantrix::api::models
