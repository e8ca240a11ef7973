#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace solvantrix::capsule {

// An owned byte string and a read-only view of one.
using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

}  // namespace solvantrix::capsule
