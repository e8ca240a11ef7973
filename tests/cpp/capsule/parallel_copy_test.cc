#include "capsule/parallel_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace solvantrix::capsule {
namespace {

TEST(CopyAll, EveryByteLandsWhereItsJobSaysHoweverTheWorkIsShared) {
  // Job sizes: below the threshold in all; one job far above it; many
  // jobs of odd sizes above it together; empty jobs among them.
  const std::vector<std::vector<std::size_t>> cases = {
      {0, 1, 4096, 70000},
      {kParallelCopy * 2 + 3},
      std::vector<std::size_t>(300, 65537),
      {0, kParallelCopy / 3, 0, 5, kParallelCopy, 7, kParallelCopy / 2 + 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::size_t total = 0;
    for (std::size_t size : cases[i]) total += size;
    Bytes from(total);
    for (std::size_t b = 0; b < total; ++b) from[b] = static_cast<std::uint8_t>(b * 131 + b / 4096);
    // Each job's bytes go to the mirrored place of the output, so that a
    // job split at the wrong offset shows.
    Bytes to(total, 0);
    std::vector<CopyJob> jobs;
    std::size_t at = 0;
    for (std::size_t size : cases[i]) {
      jobs.push_back(CopyJob{BytesView(from).subspan(at, size), to.data() + (total - at - size)});
      at += size;
    }
    copy_all(jobs);
    at = 0;
    for (std::size_t size : cases[i]) {
      ASSERT_TRUE(std::equal(from.begin() + static_cast<std::ptrdiff_t>(at),
                             from.begin() + static_cast<std::ptrdiff_t>(at + size),
                             to.begin() + static_cast<std::ptrdiff_t>(total - at - size)))
          << "case " << i << ", job at " << at;
      at += size;
    }
  }
}

}  // namespace
}  // namespace solvantrix::capsule
