#pragma once

// The engine items and instances of one store behind the plain numbers that
// handles carry. The same engine item always gets the same number, so that
// looking one export up again and again does not grow the table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "opawasm/engine/wasm_types.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

class StoreItems {
 public:
  // The number of `item`, given on first sight.
  [[nodiscard]] std::size_t intern(const wasmtime_extern_t& item);
  // `item` as a handle; a shared memory, which the interface has no handle
  // for, is released and gives nothing.
  [[nodiscard]] std::optional<Extern> extern_of(wasmtime_extern_t& item);

  [[nodiscard]] bool contains(std::size_t ref) const { return ref < items_.size(); }
  // The engine's item of a handle. Throws std::out_of_range for a number
  // this store never gave.
  [[nodiscard]] const wasmtime_extern_t& at(std::size_t ref) const { return items_.at(ref); }
  [[nodiscard]] wasmtime_func_t func(Func f) const { return items_.at(f.ref).of.func; }
  [[nodiscard]] wasmtime_memory_t memory(Memory m) const { return items_.at(m.ref).of.memory; }
  [[nodiscard]] wasmtime_global_t global(Global g) const { return items_.at(g.ref).of.global; }

  // The type of `f` when known; learn_func_type asks the engine once.
  [[nodiscard]] const FuncType* known_func_type(Func f) const {
    const std::optional<FuncType>& known = func_types_.at(f.ref);
    return known ? &*known : nullptr;
  }
  const FuncType& learn_func_type(Func f, const wasmtime_context_t* context);
  // Host functions have their type from their making.
  void set_func_type(Func f, FuncType type) { func_types_.at(f.ref) = std::move(type); }

  [[nodiscard]] Instance add_instance(const wasmtime_instance_t& instance);
  [[nodiscard]] const wasmtime_instance_t& instance(Instance i) const { return instances_.at(i.ref); }

 private:
  // What identifies a store item for the engine.
  struct Key {
    wasmtime_extern_kind_t kind;
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t c;

    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key key_of(const wasmtime_extern_t& item);

  std::vector<wasmtime_extern_t> items_;
  std::vector<std::optional<FuncType>> func_types_;  // by item, filled on first use
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  std::vector<wasmtime_instance_t> instances_;
};

}  // namespace solvantrix::opawasm::engine
