#pragma once

// The bounds on guest code: memory and tables, nesting through host
// functions, stack, and time.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace solvantrix::opawasm::engine {

inline constexpr std::uint64_t kPageSize = 65536;

// The most guest memory a module may need or reach: a memory of a larger
// minimum is refused, and growth past it fails (`memory.grow` returns -1 in
// the guest). Read policies need far less.
inline constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxMemoryPages = kMaxMemoryBytes / kPageSize;

// The most elements one table may have: a table of a larger minimum is
// refused, and growth past it fails (`table.grow` returns -1 in the guest).
// A store holds at most kMaxTables tables and kMaxMemories memories (the
// host's memory included). Read policies have one table of a few hundred
// elements and one memory, the host's.
inline constexpr std::uint64_t kMaxTableElements = 1'000'000;
inline constexpr std::size_t kMaxTables = 4;
inline constexpr std::size_t kMaxMemories = 2;

// How deep guest calls may nest through host functions (a guest calling a
// host function that calls the guest again counts one level). A call past
// it fails instead of running the process out of stack.
inline constexpr std::size_t kMaxNestedCalls = 8;

// The stack that guest code may use on one thread, host round trips
// between guest frames included; deeper recursion traps.
inline constexpr std::size_t kMaxGuestStackBytes = std::size_t{512} << 10;

// The stack a thread must have left when the host enters guest code: the
// guest's allowance and room for the host functions that run on top of the
// deepest guest frame. On a thread with less, the call fails before the
// guest runs ("the calling thread has N KiB of stack left, guest code needs
// 768 KiB"), instead of overrunning the thread's stack.
inline constexpr std::size_t kHostStackReserve = std::size_t{256} << 10;
inline constexpr std::size_t kStackNeededForGuest = kMaxGuestStackBytes + kHostStackReserve;

// How long one entry into guest code may run, host functions called on the
// way included: as long as a call to the service, which the policy comes
// from. Past it the guest stops at its next function call or loop iteration
// and the call fails with "guest code ran longer than the time limit of
// 15 s"; the store stays usable. This holds in a forked child too.
inline constexpr std::chrono::milliseconds kGuestCallTimeLimit{15000};

// For tests: the time limit of the entries into guest code that start from
// now on, in the whole process (kGuestCallTimeLimit until changed).
void set_guest_call_time_limit(std::chrono::milliseconds limit);

}  // namespace solvantrix::opawasm::engine
