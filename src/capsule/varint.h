#pragma once

// Unsigned integers in as few bytes as their value needs (LEB128: seven bits
// a byte, least significant first, the high bit set on every byte but the
// last), for lists kept in memory that are read in order. Only what
// append_varint wrote may be read back: nothing is checked.

#include <cstdint>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

inline void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The value at `at`, which is moved past it.
inline std::uint64_t read_varint(const std::uint8_t*& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = *at++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace solvantrix::capsule
