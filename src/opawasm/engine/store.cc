/*
 * Makes a store on the process's engine, capped by the limits of guest_limits.h, and builds host
 * memories and host functions in it. Each new item is interned into the store's item table, so
 * callers receive a handle. Exports, function types and i32 globals are read back through that
 * same table. Each builder checks its arguments first, then fails with no_engine() when the store
 * could not be made. It also turns a thrown exception into a Failure.
 */
#include "opawasm/engine/store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/host_trampoline.h"
#include "opawasm/engine/process_engine.h"
#include "opawasm/engine/store_impl.h"
#include "opawasm/engine/wasmtime_messages.h"
#include "opawasm/engine/wasmtime_types.h"

namespace solvantrix::opawasm::engine {
namespace {

// Pages are 2^16 bytes, so 65536 of them make the 4 GiB that a 32-bit memory can address.
constexpr std::uint64_t kMaxPages32 = 65536;
constexpr std::uint8_t kPageSizeLog2 = 16;

// A vector of `count` i32 value types, for a function type.
wasm_valtype_vec_t i32_valtypes(std::size_t count) {
  wasm_valtype_vec_t vec{};
  if (count == 0) {
    wasm_valtype_vec_new_empty(&vec);
    return vec;
  }
  std::vector<wasm_valtype_t*> types(count);
  for (wasm_valtype_t*& t : types) t = wasm_valtype_new(WASM_I32);
  wasm_valtype_vec_new(&vec, count, types.data());
  return vec;
}

}  // namespace

Store::Impl::Impl(Store& owner) : owner(owner), engine(the_engine()) {
  // When the engine could not be started, the store stays null, and every later builder reports
  // no_engine() rather than use it.
  if (engine != nullptr) store.reset(wasmtime_store_new(engine, nullptr, nullptr));
  if (store != nullptr) {
    // Memory bytes, table elements, table count and memory count get the guest limits, so growth
    // beyond them fails inside the engine.
    wasmtime_store_limiter(store.get(), static_cast<std::int64_t>(kMaxMemoryBytes),
                           static_cast<std::int64_t>(kMaxTableElements), /*instances=*/-1,
                           static_cast<std::int64_t>(kMaxTables), static_cast<std::int64_t>(kMaxMemories));
  }
}

Store::Store() : impl_(std::make_unique<Impl>(*this)) {}

Store::~Store() = default;

Outcome<Memory> Store::new_memory(MemoryLimits limits) {
  // The checks run in order: the 4 GiB bound first, then minimum against maximum, then the store's
  // own page cap. A minimum of 70000 pages gets the 4 GiB text. A minimum of 20000 with a maximum
  // of 10000 gets the minimum-larger-than-maximum text.
  if (limits.min_pages > kMaxPages32 || (limits.max_pages && *limits.max_pages > kMaxPages32)) {
    return std::unexpected(Failure{"memory size must be at most 65536 pages (4GiB)", {}});
  }
  if (limits.max_pages && *limits.max_pages < limits.min_pages) {
    return std::unexpected(Failure{"memory minimum size is larger than its maximum size", {}});
  }
  if (limits.min_pages > kMaxMemoryPages) {
    return std::unexpected(Failure{"memory of " + std::to_string(limits.min_pages) + " pages exceeds the limit of " +
                                       std::to_string(kMaxMemoryPages) + " pages (" +
                                       std::to_string(kMaxMemoryBytes >> 20) + " MiB)",
                                   {}});
  }
  if (impl_->store == nullptr) return std::unexpected(no_engine());
  try {
    wasm_memorytype_t* raw_type = nullptr;
    // With no maximum, 0 is passed together with a false presence flag. The two false arguments
    // ask for a 32-bit memory that is not shared.
    if (ErrorPtr error{wasmtime_memorytype_new(limits.min_pages, limits.max_pages.has_value(),
                                               limits.max_pages.value_or(0), false, false, kPageSizeLog2, &raw_type)}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    // Wrapping the type only after success lets every later return free it.
    MemoryTypePtr type{raw_type};
    wasmtime_extern_t item{};
    item.kind = WASMTIME_EXTERN_MEMORY;
    if (ErrorPtr error{wasmtime_memory_new(impl_->context(), type.get(), &item.of.memory)}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    // Interning records the engine's extern and returns a handle that is valid only with this
    // store.
    return Memory{impl_->items.intern(item)};
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to create memory"), {}});
  }
}

Outcome<Func> Store::new_host_func(FuncType type, HostCallback callback) {
  // Both the type check and the value conversion in the call path assume i32 values, so other
  // types are refused here.
  if (!all_i32(type.params) || !all_i32(type.results)) {
    return std::unexpected(Failure{"host functions take and return only i32 values", {}});
  }
  if (impl_->store == nullptr) return std::unexpected(no_engine());
  try {
    wasm_valtype_vec_t params = i32_valtypes(type.params.size());
    wasm_valtype_vec_t results = i32_valtypes(type.results.size());
    FuncTypePtr func_type{wasm_functype_new(&params, &results)};

    // The HostFunction carries the store, its host-call state, the callback and the result count.
    // At release() the engine takes it, and it calls delete_host when it drops the function.
    auto host = std::make_unique<HostFunction>(
        HostFunction{*this, impl_->host_calls, std::move(callback), type.results.size()});
    wasmtime_extern_t item{};
    item.kind = WASMTIME_EXTERN_FUNC;
    wasmtime_func_new(impl_->context(), func_type.get(), &call_host, host.release(), &delete_host, &item.of.func);
    const Func func{impl_->items.intern(item)};
    // Keeping the FuncType beside the handle lets func_type, check_func_type and call read it
    // without asking the engine.
    impl_->items.set_func_type(func, std::move(type));
    return func;
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to create host function"), {}});
  }
}

std::optional<Extern> Store::export_of(Instance instance, std::string_view name) const {
  Impl& impl = *impl_;
  const wasmtime_instance_t handle = impl.items.instance(instance);
  wasmtime_extern_t item{};
  // The name is passed with its length, so it need not be null-terminated.
  if (!wasmtime_instance_export_get(impl.context(), &handle, name.data(), name.size(), &item)) return std::nullopt;
  return impl.items.extern_of(item);
}

FuncType Store::func_type(Func func) const { return impl_->func_type(func); }

Status Store::check_func_type(Func func, const FuncType& expected) const {
  const FuncType& actual = impl_->func_type(func);
  // Only an exact match passes: parameters and results, in order.
  if (actual == expected) return {};
  return std::unexpected(
      Failure{"type mismatch: expected " + to_string(expected) + ", found " + to_string(actual), {}});
}

std::optional<std::int32_t> Store::global_i32(Global global) const {
  const wasmtime_global_t handle = impl_->items.global(global);
  wasmtime_val_t value{};
  wasmtime_global_get(impl_->context(), &handle, &value);
  if (value.kind == WASMTIME_I32) return value.of.i32;
  // Kinds up to V128 are plain numbers. Reference kinds are rooted and are unrooted before being
  // dropped.
  if (value.kind > WASMTIME_V128) wasmtime_val_unroot(&value);
  return std::nullopt;
}

}  // namespace solvantrix::opawasm::engine
