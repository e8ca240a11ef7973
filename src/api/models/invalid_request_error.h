#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body naming the request member that was refused.
struct InvalidRequestError {
  std::string field;
  std::string message;

  static constexpr std::string_view kJsonName = "InvalidRequestError";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&InvalidRequestError::field>("field"),
                      json::json_field<&InvalidRequestError::message>("message")};
  }
};

// One line: `InvalidRequestError { field: "...", message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const InvalidRequestError& body);

}  // namespace solvantrix::api::models
