#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/models/new_access_log_entry_read_info.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// What was done with a capsule; reading is the only operation.
enum class Operation : std::uint8_t { Read = 0 };

}  // namespace solvantrix::api::models

template <>
struct solvantrix::json::JsonEnum<solvantrix::api::models::Operation> {
  static constexpr std::array<std::string_view, 1> texts{"read"};
};

namespace solvantrix::api::models {

// One access-log entry; an absent location is left out of the JSON.
struct NewAccessLogEntry {
  Operation operation = Operation::Read;
  std::optional<std::string> location;
  NewAccessLogEntryReadInfo read_info;

  static constexpr std::string_view kJsonName = "NewAccessLogEntry";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&NewAccessLogEntry::operation>("operation"),
                      json::json_field<&NewAccessLogEntry::location>("location"),
                      json::json_field<&NewAccessLogEntry::read_info>("readInfo")};
  }
};

}  // namespace solvantrix::api::models
