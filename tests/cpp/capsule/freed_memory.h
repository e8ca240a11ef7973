#pragma once

// What the capsule tests see of memory on its way back to the allocator:
// the test binary replaces the global operator new and delete, and its
// delete looks at each block just before freeing it, so nothing reads
// freed memory. Sanitizers bring an allocator of their own, which takes the
// place of this seam: then nothing is seen.

#include <cstddef>
#include <string>
#include <vector>

#include "capsule/bytes.h"

namespace solvantrix::capsule::testing {

// Whether the seam is in place (not in a sanitizer build).
[[nodiscard]] bool freed_memory_seen();

// One heap block under watch: whether every byte of it was zero at the
// moment it was freed. Watched from watch_block until it is freed.
struct WatchedBlock {
  const void* block = nullptr;
  std::size_t size = 0;
  bool freed = false;
  bool wiped = false;
};
void watch_block(BytesView bytes);
// The block last watched; cleared by the next watch_block.
[[nodiscard]] const WatchedBlock& watched_block();

// For as long as it lives, counts the freed blocks that hold each of
// `texts` (on any thread). One at a time.
class FreedTextScan {
 public:
  explicit FreedTextScan(std::vector<std::string> texts);
  ~FreedTextScan();
  FreedTextScan(const FreedTextScan&) = delete;
  FreedTextScan& operator=(const FreedTextScan&) = delete;

  // How many freed blocks held texts[i].
  [[nodiscard]] std::size_t found(std::size_t i) const;
};

}  // namespace solvantrix::capsule::testing
