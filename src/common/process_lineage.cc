#include "common/process_lineage.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace solvantrix {
namespace {

std::atomic<std::uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

ProcessMark current_process_mark() {
  // Installed before the first mark is handed out. Should it fail, the
  // process id still tells a child from its parent.
  static const bool installed = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
  static_cast<void>(installed);
  return ProcessMark{::getpid(), g_forks.load(std::memory_order_relaxed)};
}

}  // namespace solvantrix
