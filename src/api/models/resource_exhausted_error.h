#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body naming a resource whose limit was reached.
struct ResourceExhaustedError {
  std::string resource_type;
  std::string identifier;
  std::string message;

  static constexpr std::string_view kJsonName = "ResourceExhaustedError";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&ResourceExhaustedError::resource_type>("resourceType"),
                      json::json_field<&ResourceExhaustedError::identifier>("identifier"),
                      json::json_field<&ResourceExhaustedError::message>("message")};
  }
};

// One line: `ResourceExhaustedError { resource_type: "...", identifier: "...", message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const ResourceExhaustedError& body);

}  // namespace solvantrix::api::models
