#pragma once

// Test helpers for the bounds on guest code: a short time limit for the
// length of a test, and running a case in a child process, so that a crash
// or a hang fails the case and not the whole test run.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "opawasm/engine/wasm_engine.h"

namespace solvantrix::testing {

// Sets the time limit of guest calls while it lives.
class ShortGuestTimeLimit {
 public:
  explicit ShortGuestTimeLimit(std::chrono::milliseconds limit) { opawasm::engine::set_guest_call_time_limit(limit); }
  ~ShortGuestTimeLimit() { opawasm::engine::set_guest_call_time_limit(opawasm::engine::kGuestCallTimeLimit); }
  ShortGuestTimeLimit(const ShortGuestTimeLimit&) = delete;
  ShortGuestTimeLimit& operator=(const ShortGuestTimeLimit&) = delete;
};

// The exit status of `body` (true: 0, false: 1) run in a forked child, or
// -1 when the child died of a signal or did not end within a minute (it is
// then killed).
template <class Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  if (pid < 0) return -1;
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace solvantrix::testing
