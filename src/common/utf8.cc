#include "common/utf8.h"

#include <cstdint>

namespace solvantrix::utf8 {

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::string> validation_error(std::string_view bytes) {
  const std::size_t size = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const auto invalid = [](std::size_t n, std::size_t i) {
    return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
  };
  const auto incomplete = [](std::size_t i) { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The number of bytes shown in the "invalid" message counts the bytes
    // that were well-formed before the offending one (at least one).
    std::size_t width;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(1, i);
    }
    // Allowed range of the second byte depends on the first.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
    if (i + 1 >= size) return incomplete(i);
    if (at(i + 1) < lo || at(i + 1) > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= size) return incomplete(i);
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string char_literal(char32_t cp) {
  std::string out = "'";
  switch (cp) {
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\\': out += "\\\\"; break;
    case U'\'': out += "\\'"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string digits;
        char32_t v = cp;
        do {
          digits.insert(digits.begin(), kHex[v & 0xF]);
          v >>= 4;
        } while (v != 0);
        out += "\\u{" + digits + "}";
      } else {
        append(out, cp);
      }
  }
  out += "'";
  return out;
}

}  // namespace solvantrix::utf8
