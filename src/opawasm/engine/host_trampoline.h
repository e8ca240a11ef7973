#pragma once

// The engine's way into host functions.

#include <cstddef>

#include "opawasm/engine/host_calls.h"
#include "opawasm/engine/store.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

// A host function as the engine holds it (its `env`); the engine deletes it
// with the function, through delete_host.
struct HostFunction {
  Store& owner;
  HostCalls& calls;
  HostCallback callback;
  std::size_t result_count;
};

// Runs the host function `env` as one frame of its store's host calls. A
// failure (a failed callback, a failed call back into the guest, results of
// the wrong count, a C++ exception) becomes a trap whose failure waits in
// the store's slot; no exception leaves.
wasm_trap_t* call_host(void* env, wasmtime_caller_t* caller, const wasmtime_val_t* args, std::size_t nargs,
                       wasmtime_val_t* results, std::size_t nresults) noexcept;

void delete_host(void* env) noexcept;

}  // namespace solvantrix::opawasm::engine
