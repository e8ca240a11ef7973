#pragma once

// SHA-256 digests, by which the caches of compiled modules name and check
// what they hold.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvantrix::opawasm::engine {

using Digest = std::array<unsigned char, 32>;

// Nothing when the digest cannot be computed (the crypto library failed).
[[nodiscard]] std::optional<Digest> sha256(std::string_view bytes);

// The digest's bytes as they are.
[[nodiscard]] inline std::string_view bytes_of(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace solvantrix::opawasm::engine
