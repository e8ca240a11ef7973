#pragma once

// The linear memories of guest code (a store's memory, and the heaps of
// garbage-collected objects), which the engine asks the host for.
//
// A memory maps its size, rounded up to whole pages of the system, and
// nothing more: no reservation for the most it may reach and no guard
// regions (compiled code checks every access against the size, as
// signal-based traps are off). A store thus adds to the process's address
// space about what its memory holds, and a process holds a thousand stores
// (one per opened capsule and per cached policy) under an address-space
// limit of a few GiB. A memory that grows past what it maps is remapped to
// twice that (no more than kMaxMemoryBytes, unless the growth asks for
// more): its pages move without being copied, and growing a page at a time
// costs no more than growing at once.

#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

// Makes the engine configured by `config` take its memories from here. The
// config must let memories move as they grow, with no reservation and no
// guard region (memory_may_move on, memory_reservation and
// memory_guard_size 0): a memory asked for otherwise fails to be made.
void use_remapped_memories(wasm_config_t* config);

}  // namespace solvantrix::opawasm::engine
