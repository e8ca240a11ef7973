#pragma once

// Strict standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding required,
// unused bits of the last character zero) for the texts the service sends,
// with a message that says what is wrong.

#include <expected>
#include <string>
#include <string_view>

#include "capsule/bytes.h"

namespace solvantrix::session {

// The decoded bytes, or "Invalid symbol {byte}, offset {i}.", "Invalid
// padding", "Invalid last symbol {byte}, offset {i}." or "Invalid input
// length".
[[nodiscard]] std::expected<capsule::Bytes, std::string> decode_base64_strict(std::string_view text);

}  // namespace solvantrix::session
