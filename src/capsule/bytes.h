#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace solvantrix::capsule {

// An owned byte string and a read-only view of one.
using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// Bytes read as text, and text read as bytes, where they lie: the view
// lives as long as what it views.
[[nodiscard]] inline std::string_view as_text(BytesView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
[[nodiscard]] inline BytesView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace solvantrix::capsule
