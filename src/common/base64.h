#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace solvantrix::base64 {

// Standard alphabet, padded.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// Standard alphabet (A-Z a-z 0-9 + /), "=" padding required, the unused bits
// of the last character zero. The whole text is checked before a byte is
// written, and the bytes are written once into the buffer returned: a key
// decoded here can be handed to an owner that wipes it, with no copy left
// behind. Failures: "Invalid symbol {byte}, offset {i}.", "Invalid padding",
// "Invalid last symbol {byte}, offset {i}." and "Invalid input length".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace solvantrix::base64
