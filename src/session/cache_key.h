#pragma once

// The key of the session's read, write and seal caches: three texts, hashed
// together. The read cache keys an open answer by domain, capsule id and
// read context; the write cache a create answer by domain, qualified write
// context and capsule-wide tags (WriteCache::tags_to_string); the seal cache
// a capsule's requests by domain, capsule id and create token.

#include <array>
#include <cstddef>
#include <string>

#include "session/hash_mix.h"

namespace solvantrix::session {

using CacheKey = std::array<std::string, 3>;

struct CacheKeyHash {
  [[nodiscard]] std::size_t operator()(const CacheKey& key) const noexcept {
    return hash_texts({&key[0], &key[1], &key[2]});
  }
};

}  // namespace solvantrix::session
