#include "opawasm/engine/thread_stack.h"

#include <pthread.h>

#include <cstdint>

namespace solvantrix::opawasm::engine {
namespace {

struct Bounds {
  bool known = false;
  std::uintptr_t low = 0;   // the lowest usable address, above the guard
  std::uintptr_t high = 0;  // one past the highest
};

// Asked once per thread: for the main thread glibc reads /proc/self/maps,
// which costs far more than a guest call.
Bounds read_bounds() {
  Bounds bounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* addr = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0 &&
      size > guard) {
    bounds.known = true;
    bounds.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    bounds.high = reinterpret_cast<std::uintptr_t>(addr) + size;
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

}  // namespace

// Not inlined, so that its frame lies below the caller's.
[[gnu::noinline]] std::optional<std::size_t> stack_left() {
  thread_local const Bounds bounds = read_bounds();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (!bounds.known || here <= bounds.low || here >= bounds.high) return std::nullopt;
  return here - bounds.low;
}

}  // namespace solvantrix::opawasm::engine
