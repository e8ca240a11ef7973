#pragma once

// Stores: where modules are instantiated and guest code runs, with host
// memory and host functions, globals, export calls and guest memory access.
//
// A Store is used by one thread at a time. Every entry into guest code from
// the host runs under a deadline, on a thread that must have the stack the
// guest may use (guest_limits.h). Handles (wasm_types.h) are valid only
// with the Store that made them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/engine/failure.h"
#include "opawasm/engine/module.h"
#include "opawasm/engine/wasm_types.h"

namespace solvantrix::opawasm::engine {

class Caller;

// A host function's body: i32 parameters in, i32 results out. A failure
// stops the guest with a trap that carries it to the outer call.
using HostCallback = std::function<Outcome<std::vector<std::int32_t>>(Caller& caller,
                                                                      const std::vector<std::int32_t>& params)>;

// A host definition offered to instantiation under (module, name).
struct Definition {
  std::string module;
  std::string name;
  Extern item;
};

// Owns every engine object made in it. It stays where it was created (host
// functions refer to it), so holders keep it by value or behind a pointer.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A memory of the store's own; fails when the size is out of reach.
  [[nodiscard]] Outcome<Memory> new_memory(MemoryLimits limits);
  // A host function of an all-i32 type (other types are refused).
  [[nodiscard]] Outcome<Func> new_host_func(FuncType type, HostCallback callback);

  // Instantiates `module`, resolving every import among `definitions` by
  // module and name, and runs its start function. Fails on an undefined or
  // mismatching import, a table or memory past the bounds of
  // guest_limits.h, a data or element segment out of bounds, or a trap in
  // the start function (its time limit and the stack check included).
  [[nodiscard]] Outcome<Instance> instantiate(const Module& module, const std::vector<Definition>& definitions);

  [[nodiscard]] std::optional<Extern> export_of(Instance instance, std::string_view name) const;
  [[nodiscard]] FuncType func_type(Func func) const;
  // Fails with the engine's type-mismatch text when `func` is not of `expected`.
  [[nodiscard]] Status check_func_type(Func func, const FuncType& expected) const;
  // The global's value, when it is an i32.
  [[nodiscard]] std::optional<std::int32_t> global_i32(Global global) const;

  // Calls a function of i32 parameters and results. From inside a host
  // function the call runs within the guest call that invoked the host
  // function, under its deadline; a trap there also fails that host
  // function, and every later call it makes fails the same way. Otherwise
  // the call gets a deadline of its own, and fails at once on a thread
  // without kStackNeededForGuest of stack left.
  [[nodiscard]] Outcome<std::vector<std::int32_t>> call(Func func, const std::vector<std::int32_t>& args);

  [[nodiscard]] std::uint64_t memory_pages(Memory memory) const;
  [[nodiscard]] std::uint64_t memory_size(Memory memory) const;
  [[nodiscard]] Status grow_memory(Memory memory, std::uint64_t pages);
  // Fails with an out-of-bounds text when the bytes do not fit.
  [[nodiscard]] Status write_memory(Memory memory, std::uint64_t offset, std::string_view bytes);
  // The whole guest memory. Valid only until the next call into the guest,
  // memory growth or write: never keep it across one.
  [[nodiscard]] std::string_view memory_view(Memory memory) const;

  struct Impl;

 private:
  friend class Caller;
  std::unique_ptr<Impl> impl_;
};

}  // namespace solvantrix::opawasm::engine
