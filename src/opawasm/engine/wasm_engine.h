#pragma once

// The WebAssembly engine as the policy runtime uses it: compiling modules
// (module.h), host memory and host functions, instantiation, globals,
// export calls and guest memory access (store.h, caller.h), within the
// bounds on guest code (guest_limits.h). No header here names an engine
// type: only the sources of this folder know the engine, so it can be
// swapped here alone.
//
// Guest code is bounded: in memory and tables, in stack, and in time. Every
// entry into guest code from the host runs under a deadline, on a thread
// that must have the stack the guest may use.
//
// Handles (Func, Memory, Global, Instance, Extern) are plain numbers that are
// valid only with the Store that made them, for as long as that Store lives.
// A Store is used by one thread at a time. No C++ exception leaves this
// interface: failures are returned as Failure values (failure.h).

#include "opawasm/engine/caller.h"
#include "opawasm/engine/failure.h"
#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/module.h"
#include "opawasm/engine/store.h"
#include "opawasm/engine/wasm_types.h"
