#pragma once

// Tells state made in this process from state a forked child inherited.
//
// A child made by fork() starts with a copy of its parent's memory: cached
// data keys with their nonce counters, pooled connections whose sockets the
// parent still uses, and mutexes that a parent thread held at that moment
// (the thread itself is not copied). Such state must not be used in the
// child. Whoever keeps it records the mark of the process that made it and
// compares it with the current mark before use.

#include <cstdint>
#include <sys/types.h>

namespace solvantrix {

struct ProcessMark {
  pid_t pid = 0;
  // Forks this process descends from, counted by a handler that runs in
  // every child that fork() makes; the process id alone could come back
  // through reuse.
  std::uint64_t forks = 0;

  friend bool operator==(const ProcessMark&, const ProcessMark&) = default;
};

// The mark of the calling process. The first call installs the fork handler,
// so a mark taken before a fork never equals the child's; later calls read
// what the handler keeps, without a system call. Thread-safe and
// async-signal-safe after the first call.
[[nodiscard]] ProcessMark current_process_mark();

// True when `mark` was taken in the calling process.
[[nodiscard]] inline bool made_in_this_process(const ProcessMark& mark) { return mark == current_process_mark(); }

}  // namespace solvantrix
