/*
 * Sends diagnostics to one process-wide subscriber kept in an atomic pointer. Installation stores
 * it with release ordering and every check loads it with acquire. A span that passes its
 * subscriber's enabled() check keeps its target and name so its destructor can report the exit.
 */
#include "common/tracing.h"

#include <atomic>

namespace solvantrix::tracing {
namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};

}  // namespace

void set_subscriber(Subscriber* subscriber) { g_subscriber.store(subscriber, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s != nullptr && s->enabled(level, target)) s->event(level, target, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  active_ = true;
  target_ = target;
  name_ = name;
  s->span_enter(level, target, name, fields);
}

// Leaves the moved-from span inactive, so only one of the two destructors reports the exit.
Span::Span(Span&& other) noexcept
    : active_(std::exchange(other.active_, false)), target_(std::move(other.target_)), name_(std::move(other.name_)) {}

Span::~Span() {
  if (!active_) return;
  // The subscriber is loaded again here. If it was removed since entry, the exit is dropped.
  if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) s->span_exit(target_, name_);
}

}  // namespace solvantrix::tracing
