#include "capsule/parallel_copy.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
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

// Run in a freshly started child, which holds no stacks of earlier threads
// for new ones to reuse: limits the address space to what the process maps
// now, plus room for `stacks` thread stacks and a little heap, then copies
// enough to be shared among threads; exits with 0 only when every byte
// landed in its place.
[[noreturn]] void copy_with_room_for_stacks(std::size_t stacks) {
  const std::size_t total = kParallelCopy + 12345;
  Bytes from(total);
  for (std::size_t b = 0; b < total; ++b) from[b] = static_cast<std::uint8_t>(b * 131 + b / 4096);
  Bytes to(total, 0);
  const CopyJob jobs[] = {{BytesView(from).first(total / 3), to.data()},
                          {BytesView(from).subspan(total / 3), to.data() + total / 3}};

  pthread_attr_t defaults;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&defaults) != 0 || pthread_attr_getstacksize(&defaults, &stack) != 0) std::_Exit(2);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t stack_room = stack + page;  // with its guard page
  std::size_t mapped_pages = 0;
  if (!(std::ifstream("/proc/self/statm") >> mapped_pages)) std::_Exit(2);
  const rlimit limit{.rlim_cur = mapped_pages * page + stacks * stack_room + (std::size_t{1} << 20),
                     .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // The limit does leave room for no more stacks than asked.
  void* more = ::mmap(nullptr, (stacks + 1) * stack_room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (more != MAP_FAILED) std::_Exit(3);

  copy_all(jobs);
  std::_Exit(to == from ? 0 : 4);
}

// When helper threads cannot start (the process's thread or memory limits
// reached), the caller copies their shares too: none is left unwritten.
TEST(CopyAllDeathTest, TheCallerCopiesTheSharesOfThreadsThatCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t stacks : {std::size_t{0}, std::size_t{1}}) {
    EXPECT_EXIT(copy_with_room_for_stacks(stacks), ::testing::ExitedWithCode(0), "") << stacks << " stacks";
  }
}

}  // namespace
}  // namespace solvantrix::capsule
