#pragma once

// The bounds checked where the host enters guest code: the time limit, and
// the stack the calling thread has left.

#include <optional>
#include <string>

#include "opawasm/engine/call_ticker.h"
#include "opawasm/engine/failure.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

// An entry into guest code from the host, for as long as it lives: the guest
// may run until the engine's epoch has advanced past the time limit, counted
// in ticks (one more, for the tick already under way).
class TimedEntry {
 public:
  explicit TimedEntry(wasmtime_context_t* context);

 private:
  TickedCall ticked_;
};

// The failure of a guest call stopped by the time limit: "guest code ran
// longer than the time limit of 15 s".
[[nodiscard]] std::string time_limit_message();

// The failure of an entry into guest code on a thread with too little
// stack left for the guest's allowance; nothing when there is enough, or
// when the thread's stack is unknown.
[[nodiscard]] std::optional<Failure> stack_too_small();

}  // namespace solvantrix::opawasm::engine
