#pragma once

// Runs test code in a forked child: for behaviour after fork(), and for code
// that must run as another user. The child ends with _exit, so that nothing
// of the parent's test state (gtest, fixtures, the fake service's process)
// is torn down twice; an alarm ends a child that hangs.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

namespace solvantrix::testing {

// Starts `body` (returning an int exit code) in a child process; the parent
// gets the child's process id, or -1 when fork failed.
template <class Body>
pid_t start_child(Body&& body, unsigned time_limit_seconds = 60) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(time_limit_seconds);
  int code = 125;
  try {
    code = std::forward<Body>(body)();
  } catch (...) {
    code = 124;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// The child's exit code, or 128 + the signal that ended it.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

template <class Body>
int run_in_child(Body&& body, unsigned time_limit_seconds = 60) {
  const pid_t pid = start_child(std::forward<Body>(body), time_limit_seconds);
  return pid < 0 ? -1 : wait_child(pid);
}

}  // namespace solvantrix::testing
