#pragma once

// Hashing of keys made of several parts: each part's hash is folded into a
// running seed, so that keys that differ in any part, or only in the order
// of their parts, spread apart.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

namespace solvantrix::session {

inline void hash_mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The hash of a key made of `parts`, in this order.
inline std::size_t hash_texts(std::initializer_list<const std::string*> parts) {
  std::size_t seed = 0;
  for (const std::string* part : parts) hash_mix(seed, std::hash<std::string>{}(*part));
  return seed;
}

}  // namespace solvantrix::session
