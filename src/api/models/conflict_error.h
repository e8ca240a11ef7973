#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body naming a resource that already exists.
struct ConflictError {
  std::string resource_type;
  std::string identifier;
  std::string message;

  static constexpr std::string_view kJsonName = "ConflictError";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&ConflictError::resource_type>("resourceType"),
                      json::json_field<&ConflictError::identifier>("identifier"),
                      json::json_field<&ConflictError::message>("message")};
  }
};

// One line: `ConflictError { resource_type: "...", identifier: "...", message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const ConflictError& body);

}  // namespace solvantrix::api::models
