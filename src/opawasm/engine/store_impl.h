#pragma once

// A store as its parts share it: the engine's store, its items, and the
// host functions running in it.

#include "opawasm/engine/host_calls.h"
#include "opawasm/engine/store.h"
#include "opawasm/engine/store_items.h"
#include "opawasm/engine/wasmtime_c_api.h"
#include "opawasm/engine/wasmtime_deleters.h"

namespace solvantrix::opawasm::engine {

struct Store::Impl {
  // Without an engine, `store` stays null and every operation that needs it
  // fails with no_engine().
  explicit Impl(Store& owner);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Inside a host function the engine's store is reached through its caller.
  [[nodiscard]] wasmtime_context_t* context() const {
    return host_calls.idle() ? wasmtime_store_context(store.get())
                             : wasmtime_caller_context(host_calls.innermost_caller());
  }

  [[nodiscard]] const FuncType& func_type(Func f) {
    if (const FuncType* known = items.known_func_type(f)) return *known;
    return items.learn_func_type(f, context());
  }

  // The failure that an engine error or trap ends a guest call with,
  // picking up the host failure it carries.
  [[nodiscard]] Failure failure_of(ErrorPtr error, TrapPtr trap);

  Store& owner;
  wasm_engine_t* engine;
  StoreItems items;
  HostCalls host_calls;
  // Last, so that it goes first: deleting it deletes the host functions,
  // which refer to the members above.
  StorePtr store;
};

}  // namespace solvantrix::opawasm::engine
