#pragma once

#include <array>
#include <string>
#include <string_view>

#include "api/models/new_access_log_entry.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The body of an access-log request.
struct AddCapsuleLogEntryRequest {
  std::string open_token;
  NewAccessLogEntry entry;

  static constexpr std::string_view kJsonName = "AddCapsuleLogEntryRequest";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&AddCapsuleLogEntryRequest::open_token>("openToken"),
                      json::json_field<&AddCapsuleLogEntryRequest::entry>("entry")};
  }
};

}  // namespace solvantrix::api::models
