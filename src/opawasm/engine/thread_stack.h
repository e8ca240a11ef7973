#pragma once

// How much stack the calling thread has left, so that guest code is never
// entered on a thread that the guest's stack allowance would overrun.

#include <cstddef>
#include <optional>

namespace solvantrix::opawasm::engine {

// The bytes of stack below the caller's frame on the calling thread, down
// to its guard page; nothing when the thread's stack bounds are unknown or
// the caller runs on a stack of its own making (outside those bounds).
[[nodiscard]] std::optional<std::size_t> stack_left();

}  // namespace solvantrix::opawasm::engine
