#include "capsule/parallel_copy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process_lineage.h"

namespace solvantrix::capsule {
namespace {

constexpr std::size_t kMostThreads = 4;

void copy_each(std::span<const CopyJob> jobs) {
  for (const CopyJob& job : jobs) std::memcpy(job.to, job.from.data(), job.from.size());
}

// How many threads share a large copy. Counting the processors reads a
// file of the kernel's, so it is done once per process rather than once per
// copy; a forked child, which may outlive its parent's answer by far, asks
// again. The count is kept beside the id of the process that asked.
std::size_t copy_threads() {
  static std::atomic<std::uint64_t> answer{0};
  const auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(current_process_mark().pid));
  const std::uint64_t known = answer.load(std::memory_order_relaxed);
  if (known != 0 && known >> 32 == pid) return static_cast<std::size_t>(known & 0xffffffffU);
  const std::size_t threads = std::min<std::size_t>(kMostThreads, std::max(1U, std::thread::hardware_concurrency()));
  answer.store(pid << 32 | threads, std::memory_order_relaxed);  // racing threads store the same
  return threads;
}

}  // namespace

void copy_all(std::span<const CopyJob> jobs) {
  std::size_t total = 0;
  for (const CopyJob& job : jobs) total += job.from.size();
  if (total < kParallelCopy) {
    copy_each(jobs);
    return;
  }
  const std::size_t threads = copy_threads();
  if (threads < 2) {
    copy_each(jobs);
    return;
  }
  // Cut the work into `threads` shares of about equal bytes, splitting a
  // job where a share ends inside it.
  const std::size_t share = (total + threads - 1) / threads;
  std::vector<std::vector<CopyJob>> shares(threads);
  std::size_t current = 0;
  std::size_t filled = 0;
  for (CopyJob job : jobs) {
    while (!job.from.empty()) {
      const std::size_t piece = std::min(job.from.size(), share - filled);
      shares[current].push_back(CopyJob{job.from.first(piece), job.to});
      job.from = job.from.subspan(piece);
      job.to += piece;
      filled += piece;
      if (filled == share && current + 1 < threads) {
        ++current;
        filled = 0;
      }
    }
  }
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  std::size_t started = 1;
  try {
    for (; started < threads; ++started) helpers.emplace_back(copy_each, std::span<const CopyJob>(shares[started]));
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the caller takes the shares left.
  }
  copy_each(shares[0]);
  for (std::size_t i = started; i < threads; ++i) copy_each(shares[i]);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace solvantrix::capsule
