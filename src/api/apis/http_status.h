#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvantrix::api::apis {

// The status of an HTTP response, 100 to 999.
struct HttpStatus {
  std::uint16_t code = 0;

  // The registered reason phrase ("Not Found" for 404), or nothing for a
  // code that has none (599, 600).
  [[nodiscard]] std::optional<std::string_view> reason() const;

  // Display text: "404 Not Found", or "599 <unknown status code>".
  [[nodiscard]] std::string to_string() const;

  // A client error (400-499) or a server error (500-599).
  [[nodiscard]] bool is_error() const { return code >= 400 && code <= 599; }

  friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};

// Debug form: the number alone ("404").
[[nodiscard]] std::string debug_text(const HttpStatus& status);

}  // namespace solvantrix::api::apis
