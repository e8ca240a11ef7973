#pragma once

#include <string>
#include <string_view>

namespace solvantrix {

// Two lower-case hexadecimal digits per byte, high half first.
[[nodiscard]] inline std::string lower_hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace solvantrix
