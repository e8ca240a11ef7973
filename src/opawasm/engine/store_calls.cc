// Entries into guest code: instantiation (which runs the start function)
// and calls.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opawasm/engine/guest_entry.h"
#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/module_impl.h"
#include "opawasm/engine/store.h"
#include "opawasm/engine/store_impl.h"
#include "opawasm/engine/wasmtime_messages.h"
#include "opawasm/engine/wasmtime_types.h"

namespace solvantrix::opawasm::engine {

// A failure held by a host function takes precedence over the engine's trap text, then the trap,
// then the error. The outer caller therefore sees the host's own reason.
Failure Store::Impl::failure_of(ErrorPtr error, TrapPtr trap) {
  if (std::optional<Failure> held = host_calls.take_held()) return std::move(*held);
  if (trap) return Failure{message_of(std::move(trap)), {}};
  if (error) return Failure{message_of(std::move(error)), {}};
  return Failure{"guest call failed", {}};
}

Outcome<Instance> Store::instantiate(const Module& module, const std::vector<Definition>& definitions) {
  Impl& impl = *impl_;
  if (impl.store == nullptr) return std::unexpected(no_engine());
  // Engines are compared by pointer. A forked child gets an engine of its own, so a module
  // compiled by the parent's engine is refused here.
  if (module.impl_->engine != impl.engine) {
    return std::unexpected(Failure{"the module was compiled before this process was forked: compile it again", {}});
  }
  // The engine would refuse these too, without saying what the bound is.
  const std::vector<std::uint64_t>& tables = module.impl_->table_minimums;
  // Checked before anything is made, so the text names both the count and the bound.
  if (tables.size() > kMaxTables) {
    return std::unexpected(Failure{"module defines " + std::to_string(tables.size()) +
                                       " tables, more than the limit of " + std::to_string(kMaxTables),
                                   {}});
  }
  for (std::uint64_t minimum : tables) {
    if (minimum > kMaxTableElements) {
      return std::unexpected(Failure{"table of " + std::to_string(minimum) + " elements exceeds the limit of " +
                                         std::to_string(kMaxTableElements) + " elements",
                                     {}});
    }
  }
  // Idle host-call state means this entry comes from the host, not from inside a host function.
  // Only such an entry checks the stack and starts a deadline. A nested one runs under its
  // caller's deadline.
  const bool outermost = impl.host_calls.idle();
  if (outermost) {
    if (std::optional<Failure> refused = stack_too_small()) return std::unexpected(std::move(*refused));
  }
  try {
    LinkerPtr linker{wasmtime_linker_new(impl.engine)};
    wasmtime_context_t* context = impl.context();
    for (const Definition& definition : definitions) {
      // A handle this store does not hold is refused, by import name, before it reaches the
      // linker.
      if (!impl.items.contains(definition.item.ref)) {
        return std::unexpected(
            Failure{"invalid definition for import `" + definition.module + "::" + definition.name + "`", {}});
      }
      const wasmtime_extern_t item = impl.items.at(definition.item.ref);
      if (ErrorPtr error{wasmtime_linker_define(linker.get(), context, definition.module.data(),
                                                definition.module.size(), definition.name.data(),
                                                definition.name.size(), &item)}) {
        return std::unexpected(Failure{message_of(std::move(error)), {}});
      }
    }
    std::optional<TimedEntry> timed;
    if (outermost) {
      // Clears a failure left over from an earlier entry, so it cannot be reported as this one's.
      impl.host_calls.drop_held();
      // The timed entry lasts to the end of the try block, so the start function run by
      // instantiation is under the deadline.
      timed.emplace(context);
    }
    wasmtime_instance_t instance{};
    wasm_trap_t* trap = nullptr;
    ErrorPtr error{wasmtime_linker_instantiate(linker.get(), context, module.impl_->module, &instance, &trap)};
    // TrapPtr takes the trap, so it is freed on this path.
    if (error || trap) return std::unexpected(impl.failure_of(std::move(error), TrapPtr{trap}));
    return impl.items.add_instance(instance);
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to instantiate module"), {}});
  }
}

Outcome<std::vector<std::int32_t>> Store::call(Func func, const std::vector<std::int32_t>& args) {
  Impl& impl = *impl_;
  const FuncType& type = impl.func_type(func);
  // The argument count must be exact. A function of two i32 parameters called with one argument
  // fails here, with its type in the text.
  if (!all_i32(type.params) || !all_i32(type.results) || type.params.size() != args.size()) {
    return std::unexpected(Failure{"cannot call a function of type " + to_string(type) + " with " +
                                       std::to_string(args.size()) + " i32 arguments",
                                   {}});
  }

  const bool from_host = !impl.host_calls.idle();
  if (from_host) {
    // Inside a host function, a call is refused once an earlier nested call has failed, instead of
    // entering the guest again.
    if (std::optional<Failure> refused = impl.host_calls.refusal()) return std::unexpected(std::move(*refused));
  } else {
    if (std::optional<Failure> refused = stack_too_small()) return std::unexpected(std::move(*refused));
    impl.host_calls.drop_held();
  }

  // The type was checked above, and the handle is this store's own: the
  // engine's per-call check of the values against the type (a good part of
  // the cost of a short call) has nothing left to find.
  constexpr std::size_t kInline = 8;
  // Read now: host functions may add to the type table while the guest runs.
  const std::size_t result_count = type.results.size();
  // Arguments go in and results come out through the same slots, so there must be room for the
  // larger count. Two arguments and three results need three slots.
  const std::size_t slots = std::max(args.size(), result_count);
  std::array<wasmtime_val_raw_t, kInline> inline_values{};
  // Up to eight slots use the stack array. Only above eight does the heap vector get any elements.
  std::vector<wasmtime_val_raw_t> more_values(slots > kInline ? slots : 0);
  wasmtime_val_raw_t* values = slots > kInline ? more_values.data() : inline_values.data();
  for (std::size_t i = 0; i < args.size(); ++i) values[i].i32 = args[i];
  // A copy: host functions may add to the item table while the guest runs.
  const wasmtime_func_t handle = impl.items.func(func);
  std::optional<TimedEntry> timed;
  if (!from_host) timed.emplace(impl.context());
  wasm_trap_t* trap = nullptr;
  ErrorPtr error{wasmtime_func_call_unchecked(impl.context(), &handle, values, slots, &trap)};
  if (error || trap) {
    Failure failure = impl.failure_of(std::move(error), TrapPtr{trap});
    // Records the failure, so the host function that made this nested call fails the same way.
    impl.host_calls.nested_call_failed(failure);
    return std::unexpected(std::move(failure));
  }

  std::vector<std::int32_t> out(result_count);
  // Results are read from the front of the same slots that carried the arguments.
  for (std::size_t i = 0; i < result_count; ++i) out[i] = values[i].i32;
  return out;
}

}  // namespace solvantrix::opawasm::engine
