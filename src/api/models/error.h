#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// An error body of the service: the generic shape.
struct Error {
  std::string trace_id;
  std::string message;

  static constexpr std::string_view kJsonName = "Error";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&Error::trace_id>("traceID"),
                      json::json_field<&Error::message>("message")};
  }
};

// One line: `Error { trace_id: "...", message: "..." }`, texts quoted and escaped.
[[nodiscard]] std::string debug_text(const Error& body);

}  // namespace solvantrix::api::models
