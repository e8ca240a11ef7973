#pragma once

// Copying large amounts of bytes into fresh memory, such as the storage of
// objects just made: most of the time goes to the kernel's page faults,
// which several threads take side by side in a fraction of the time one
// takes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

struct CopyJob {
  BytesView from;
  std::uint8_t* to;  // room for from.size() bytes, not overlapping `from`
};

// Does every job. From kParallelCopy bytes in all, the jobs (split where
// one is large) are shared among up to four threads, the caller's among
// them; with fewer bytes, or when no thread can be started, the caller
// does them all. Returns once every byte is copied.
inline constexpr std::size_t kParallelCopy = std::size_t{8} << 20;
void copy_all(std::span<const CopyJob> jobs);

}  // namespace solvantrix::capsule
