#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body of a refused authorisation.
struct UnauthorizedError {
  std::string message;

  static constexpr std::string_view kJsonName = "UnauthorizedError";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&UnauthorizedError::message>("message")};
  }
};

// One line: `UnauthorizedError { message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const UnauthorizedError& body);

}  // namespace solvantrix::api::models
