/*
 * Holds the process-wide service time limit as an atomic millisecond count, and builds deadlines
 * and timeout errors. ScopedServiceTimeLimit stores a new limit and puts the previous one back on
 * destruction, so nested scopes must end in reverse order. A ServiceDeadline fixes its end on the
 * steady clock when it is constructed.
 */
#include "session/timeout.h"

#include <atomic>

namespace solvantrix::session {
namespace {

// Read by every call site; a test may shorten it while no call runs.
std::atomic<std::chrono::milliseconds::rep> g_time_limit_ms{kServiceTimeLimit.count()};

}  // namespace

std::chrono::milliseconds service_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load(std::memory_order_relaxed));
}

ScopedServiceTimeLimit::ScopedServiceTimeLimit(std::chrono::milliseconds limit) : previous_(service_time_limit()) {
  g_time_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

ScopedServiceTimeLimit::~ScopedServiceTimeLimit() { g_time_limit_ms.store(previous_.count(), std::memory_order_relaxed); }

SessionError timed_out(std::string_view name) {
  std::string message(name);
  message += " timed out";
  return make_error(SessionErrorKind::OPAError, std::move(message));
}

ServiceDeadline::ServiceDeadline(std::string_view name, std::chrono::milliseconds limit)
    : name_(name), deadline_(std::chrono::steady_clock::now() + limit) {}

std::chrono::milliseconds ServiceDeadline::remaining() const {
  // Rounding up reports a sub-millisecond remainder as 1 ms rather than 0. Once the deadline
  // passes, the result stays at 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace solvantrix::session
