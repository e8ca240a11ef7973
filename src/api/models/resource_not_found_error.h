#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body naming a resource that does not exist.
struct ResourceNotFoundError {
  std::string resource_type;
  std::string identifier;
  std::string message;

  static constexpr std::string_view kJsonName = "ResourceNotFoundError";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&ResourceNotFoundError::resource_type>("resourceType"),
                      json::json_field<&ResourceNotFoundError::identifier>("identifier"),
                      json::json_field<&ResourceNotFoundError::message>("message")};
  }
};

// One line: `ResourceNotFoundError { resource_type: "...", identifier: "...", message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const ResourceNotFoundError& body);

}  // namespace solvantrix::api::models
