/*
 * Keeps one store's running host-function frames as a stack. Entered pushes a frame on
 * construction and pops it on destruction. refusal and nested_call_failed act on the innermost
 * frame, and held_ carries one failure from a host function to the guest call it stops.
 */
#include "opawasm/engine/host_calls.h"

#include <string>
#include <utility>

#include "opawasm/engine/guest_limits.h"

namespace solvantrix::opawasm::engine {

HostCalls::Entered::Entered(HostCalls& calls, Frame& frame) : calls_(calls), frame_(frame) {
  calls_.frames_.push_back(&frame_);
}

HostCalls::Entered::~Entered() {
  // Pops only when its own frame is on top, so it never removes another frame.
  if (!calls_.frames_.empty() && calls_.frames_.back() == &frame_) calls_.frames_.pop_back();
}

std::optional<Failure> HostCalls::refusal() {
  if (frames_.empty()) return std::nullopt;
  Frame& innermost = *frames_.back();
  if (innermost.nested_failure) return innermost.nested_failure;
  // With kMaxNestedCalls frames running, a further guest call is refused. The refusal is stored in
  // the frame, so later calls, and the host function itself, fail alike.
  if (frames_.size() >= kMaxNestedCalls) {
    innermost.nested_failure =
        Failure{"guest calls nested through host functions deeper than " + std::to_string(kMaxNestedCalls) + " levels",
                {}};
    return innermost.nested_failure;
  }
  return std::nullopt;
}

void HostCalls::nested_call_failed(const Failure& failure) {
  if (!frames_.empty()) frames_.back()->nested_failure = failure;
}

std::optional<Failure> HostCalls::take_held() {
  std::optional<Failure> held = std::move(held_);
  // Moving out leaves held_ holding a moved-from value; resetting it empties the slot.
  held_.reset();
  return held;
}

}  // namespace solvantrix::opawasm::engine
