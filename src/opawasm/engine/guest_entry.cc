/*
 * Holds the process-wide time limit for guest calls and turns it into an epoch deadline each time
 * a TimedEntry is made. It also words the failures for that limit and for a thread short of stack.
 */
#include "opawasm/engine/guest_entry.h"

#include <atomic>
#include <cstdint>

#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/process_engine.h"
#include "opawasm/engine/thread_stack.h"

namespace solvantrix::opawasm::engine {
namespace {

// Atomic so set_guest_call_time_limit may run while other threads enter guest code; entries read
// it relaxed.
std::atomic<std::int64_t> g_time_limit_ms{kGuestCallTimeLimit.count()};

// The limit in whole seconds when it is some, else in milliseconds.
std::string limit_text(std::int64_t ms) {
  // 15000 gives "15 s"; 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void set_guest_call_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

TimedEntry::TimedEntry(wasmtime_context_t* context) : ticked_(&tick_engines) {
  const std::int64_t ms = g_time_limit_ms.load(std::memory_order_relaxed);
  const std::int64_t tick = kTickInterval.count();
  // The deadline is ceil(ms / tick) + 1 ticks. With a 100 ms tick, 15000 ms gives 150 + 1 = 151.
  wasmtime_context_set_epoch_deadline(context, static_cast<std::uint64_t>((ms + tick - 1) / tick + 1));
}

std::string time_limit_message() {
  return "guest code ran longer than the time limit of " + limit_text(g_time_limit_ms.load());
}

std::optional<Failure> stack_too_small() {
  const std::optional<std::size_t> left = stack_left();
  // The `>> 10` shifts below convert bytes to KiB, rounding down.
  if (!left || *left >= kStackNeededForGuest) return std::nullopt;
  return Failure{"the calling thread has " + std::to_string(*left >> 10) + " KiB of stack left, guest code needs " +
                     std::to_string(kStackNeededForGuest >> 10) + " KiB",
                 {}};
}

}  // namespace solvantrix::opawasm::engine
