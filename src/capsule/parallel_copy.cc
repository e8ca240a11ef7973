#include "capsule/parallel_copy.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace solvantrix::capsule {
namespace {

constexpr std::size_t kMostThreads = 4;

void copy_each(std::span<const CopyJob> jobs) {
  for (const CopyJob& job : jobs) std::memcpy(job.to, job.from.data(), job.from.size());
}

}  // namespace

void copy_all(std::span<const CopyJob> jobs) {
  std::size_t total = 0;
  for (const CopyJob& job : jobs) total += job.from.size();
  const std::size_t threads = std::min<std::size_t>(kMostThreads, std::max(1U, std::thread::hardware_concurrency()));
  if (total < kParallelCopy || threads < 2) {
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
