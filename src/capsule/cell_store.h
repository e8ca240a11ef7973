#pragma once

// Storage for the large cells of a capsule being opened, given by whoever
// opens it: each such cell ends up in storage that the opener can hand on
// as it is (the Python layer's bytes objects), rather than in the
// capsule's own buffer, to be copied out again on every read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace solvantrix::capsule {

// Cells longer than this are stored; shorter ones are packed together.
inline constexpr std::size_t kLargestPackedCell = 4096;

struct StoredCell {
  std::span<std::uint8_t> bytes;  // exactly the cell's length
  // Keeps `bytes` alive, for as long as any copy of it lives; the store
  // says how it must be released.
  std::shared_ptr<void> owner;
};

class CellStore {
 public:
  virtual ~CellStore() = default;
  // Storage for one cell of `size` bytes (more than kLargestPackedCell);
  // nullopt when none can be had.
  [[nodiscard]] virtual std::optional<StoredCell> store(std::size_t size) = 0;
};

}  // namespace solvantrix::capsule
