#pragma once

// wasmtime's type and item kinds as the engine's interface names them.

#include <algorithm>
#include <vector>

#include "opawasm/engine/wasm_types.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

[[nodiscard]] FuncType func_type_of(const wasm_functype_t* type);
// Serves store items (wasmtime_extern_kind_t) too: for the four kinds that
// policies use, both number alike.
[[nodiscard]] ExternKind extern_kind_of(wasm_externkind_t kind);

[[nodiscard]] inline bool all_i32(const std::vector<ValueType>& types) {
  return std::all_of(types.begin(), types.end(), [](ValueType t) { return t == ValueType::I32; });
}

}  // namespace solvantrix::opawasm::engine
