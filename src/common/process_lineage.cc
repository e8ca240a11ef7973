#include "common/process_lineage.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace solvantrix {
namespace {

// Both are set again in every child by the fork handler: getpid() is a
// system call, and marks are taken many times in every call of a session.
std::atomic<pid_t> g_pid{0};
std::atomic<std::uint64_t> g_forks{0};

void note_fork_in_child() {
  g_pid.store(::getpid(), std::memory_order_relaxed);
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

bool install_fork_handler() {
  g_pid.store(::getpid(), std::memory_order_relaxed);
  return pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;
}

}  // namespace

ProcessMark current_process_mark() {
  // Installed before the first mark is handed out. Should it fail, the
  // process id, asked each time, still tells a child from its parent.
  static const bool installed = install_fork_handler();
  const pid_t pid = installed ? g_pid.load(std::memory_order_relaxed) : ::getpid();
  return ProcessMark{pid, g_forks.load(std::memory_order_relaxed)};
}

}  // namespace solvantrix
