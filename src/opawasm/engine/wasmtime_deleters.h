#pragma once

// Owners of the wasmtime objects that the adapter frees itself.

#include <memory>

#include "common/c_handle.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

using ErrorPtr = std::unique_ptr<wasmtime_error_t, CDeleter<&wasmtime_error_delete>>;
using TrapPtr = std::unique_ptr<wasm_trap_t, CDeleter<&wasm_trap_delete>>;
using FuncTypePtr = std::unique_ptr<wasm_functype_t, CDeleter<&wasm_functype_delete>>;
using MemoryTypePtr = std::unique_ptr<wasm_memorytype_t, CDeleter<&wasm_memorytype_delete>>;
using LinkerPtr = std::unique_ptr<wasmtime_linker_t, CDeleter<&wasmtime_linker_delete>>;
using StorePtr = std::unique_ptr<wasmtime_store_t, CDeleter<&wasmtime_store_delete>>;
using ModulePtr = std::unique_ptr<wasmtime_module_t, CDeleter<&wasmtime_module_delete>>;

// A byte vector that the engine filled, freed with its owner.
struct OwnedByteVec {
  OwnedByteVec() = default;
  ~OwnedByteVec() {
    if (vec.data != nullptr) wasm_byte_vec_delete(&vec);
  }
  OwnedByteVec(const OwnedByteVec&) = delete;
  OwnedByteVec& operator=(const OwnedByteVec&) = delete;
  wasm_byte_vec_t vec{};
};

}  // namespace solvantrix::opawasm::engine
