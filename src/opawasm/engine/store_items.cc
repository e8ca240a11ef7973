/*
 * Gives each engine item of a store a stable number. intern keys an item by the fields that
 * identify it and, on first sight, appends it with an empty type slot, so items_ and func_types_
 * always have equal lengths. extern_of turns a looked-up export into a handle through intern.
 * learn_func_type fills a function's type slot from the engine once. add_instance appends every
 * instance without looking for an earlier one.
 */
#include "opawasm/engine/store_items.h"

#include <utility>

#include "opawasm/engine/wasmtime_deleters.h"
#include "opawasm/engine/wasmtime_types.h"

namespace solvantrix::opawasm::engine {

// Each part is xored in and then multiplied by the 64-bit FNV prime, so swapping a, b and c gives
// a different hash.
std::size_t StoreItems::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = k.kind;
  for (std::uint64_t part : {k.a, k.b, k.c}) h = (h ^ part) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

StoreItems::Key StoreItems::key_of(const wasmtime_extern_t& item) {
  switch (item.kind) {
    case WASMTIME_EXTERN_FUNC:
      return {item.kind, reinterpret_cast<std::uintptr_t>(item.of.func.private_), 0, 0};
    case WASMTIME_EXTERN_GLOBAL:
      return {item.kind, item.of.global.private1, item.of.global.private2, item.of.global.private3};
    default:  // memories, tables and tags share one layout
      return {item.kind, item.of.memory.inner.private1, item.of.memory.private2, 0};
  }
}

std::size_t StoreItems::intern(const wasmtime_extern_t& item) {
  const Key key = key_of(item);
  if (auto found = index_.find(key); found != index_.end()) return found->second;
  items_.push_back(item);
  func_types_.emplace_back();
  index_.emplace(key, items_.size() - 1);
  return items_.size() - 1;
}

std::optional<Extern> StoreItems::extern_of(wasmtime_extern_t& item) {
  if (item.kind == WASMTIME_EXTERN_SHAREDMEMORY) {
    wasmtime_extern_delete(&item);
    return std::nullopt;
  }
  return Extern{extern_kind_of(item.kind), intern(item)};
}

// A number this store never gave throws std::out_of_range from func_types_.at; the engine's type
// object is freed when `type` goes out of scope, after its copy is made.
const FuncType& StoreItems::learn_func_type(Func f, const wasmtime_context_t* context) {
  std::optional<FuncType>& known = func_types_.at(f.ref);
  if (!known) {
    const wasmtime_func_t handle = func(f);
    FuncTypePtr type{wasmtime_func_type(context, &handle)};
    known = func_type_of(type.get());
  }
  return *known;
}

Instance StoreItems::add_instance(const wasmtime_instance_t& instance) {
  instances_.push_back(instance);
  return Instance{instances_.size() - 1};
}

}  // namespace solvantrix::opawasm::engine
