#include "opawasm/engine/call_ticker.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace solvantrix::opawasm::engine {
namespace {

// How long the thread stays without calls before it ends.
constexpr int kIdleTicks = 100;

std::atomic<TickFunction> g_tick{nullptr};
std::atomic<int> g_active{0};
std::atomic<bool> g_running{false};

// The child of a fork has none of its parent's threads, and none of the
// calls that its parent's other threads were running.
void forget_parent_threads() {
  g_active.store(0);
  g_running.store(false);
}

void tick_while_needed() {
  int idle = 0;
  for (;;) {
    std::this_thread::sleep_for(kTickInterval);
    g_tick.load()();
    if (g_active.load() > 0) {
      idle = 0;
      continue;
    }
    if (++idle < kIdleTicks) continue;
    // A call that starts after this store sees no thread and starts one; a
    // call that started before the store is seen by the load below.
    g_running.store(false);
    if (g_active.load() <= 0) return;
    if (g_running.exchange(true)) return;
    idle = 0;
  }
}

void start_thread() {
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, &forget_parent_threads) == 0;
  static_cast<void>(fork_handler);
  try {
    std::thread(&tick_while_needed).detach();
  } catch (const std::system_error&) {
    g_running.store(false);
  }
}

}  // namespace

TickedCall::TickedCall(TickFunction tick) {
  if (g_tick.load(std::memory_order_relaxed) == nullptr) g_tick.store(tick);
  g_active.fetch_add(1);
  if (!g_running.load() && !g_running.exchange(true)) start_thread();
}

TickedCall::~TickedCall() { g_active.fetch_sub(1); }

bool ticker_running() { return g_running.load(); }

}  // namespace solvantrix::opawasm::engine
