#pragma once

// The clock that bounds guest calls in time: a thread of the process's own
// that calls one tick function at a steady rate while guest calls run.
//
// The thread starts with the first call that needs it and ends after a
// while without calls. A forked child inherits no threads, so in the child
// the next call starts a thread of its own.

#include <chrono>

namespace solvantrix::opawasm::engine {

inline constexpr std::chrono::milliseconds kTickInterval{10};

using TickFunction = void (*)();

// Marks one guest call as running for as long as it lives and makes sure
// the ticker thread runs, calling `tick` every kTickInterval. Every call in
// a process passes the same `tick`. Cheap: two atomic operations when the
// thread already runs. When no thread can be started, calls run untimed.
class TickedCall {
 public:
  explicit TickedCall(TickFunction tick);
  ~TickedCall();
  TickedCall(const TickedCall&) = delete;
  TickedCall& operator=(const TickedCall&) = delete;
};

// Whether a ticker thread runs in this process now (for tests).
[[nodiscard]] bool ticker_running();

}  // namespace solvantrix::opawasm::engine
