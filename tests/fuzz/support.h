#pragma once

// What the harnesses share: stopping with both sides of a broken property.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace solvantrix::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view first = {}, std::string_view second = {}) {
  std::fprintf(stderr, "%.*s\nfirst:  %.*s\nsecond: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()), second.data());
  std::abort();
}

// Bytes as lower-case hex.
template <class Byte>
std::string hex(std::span<const Byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (Byte b : bytes) {
    const auto v = static_cast<unsigned char>(b);
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

}  // namespace solvantrix::fuzz
