#include "opawasm/engine/wasmtime_types.h"

#include <array>
#include <cstddef>

namespace solvantrix::opawasm::engine {
namespace {

// Store items (wasmtime_extern_kind_t) number these four kinds as types do,
// so one mapping serves both; shared memories never reach it.
constexpr bool same_kind(int store_item_kind, int type_kind) { return store_item_kind == type_kind; }
static_assert(same_kind(WASMTIME_EXTERN_FUNC, WASM_EXTERN_FUNC) && same_kind(WASMTIME_EXTERN_GLOBAL, WASM_EXTERN_GLOBAL) &&
              same_kind(WASMTIME_EXTERN_TABLE, WASM_EXTERN_TABLE) && same_kind(WASMTIME_EXTERN_MEMORY, WASM_EXTERN_MEMORY));

// The types that the engine's C API has a kind for, and v128, made once
// and used until the process ends.
struct KnownType {
  const wasm_valtype_t* type;
  ValueType value_type;
};

std::array<KnownType, 7> make_known_types() {
  return {{{wasm_valtype_new(WASM_I32), ValueType::I32},
           {wasm_valtype_new(WASM_I64), ValueType::I64},
           {wasm_valtype_new(WASM_F32), ValueType::F32},
           {wasm_valtype_new(WASM_F64), ValueType::F64},
           {wasmtime_wasm_valtype_v128(), ValueType::V128},
           {wasm_valtype_new(WASM_FUNCREF), ValueType::FuncRef},
           {wasm_valtype_new(WASM_EXTERNREF), ValueType::ExternRef}}};
}

// Told apart by comparison, never by the engine's wasm_valtype_kind, which
// aborts the process for v128 and for any reference type but funcref and
// externref (anyref, i31ref, exnref, (ref func), (ref null $t), ...): guest
// modules may use all of them.
ValueType value_type_of(const wasm_valtype_t* type) {
  static const std::array<KnownType, 7> known = make_known_types();
  for (const KnownType& k : known) {
    if (wasmtime_wasm_valtype_equal(type, k.type)) return k.value_type;
  }
  return ValueType::Other;
}

std::vector<ValueType> value_types_of(const wasm_valtype_vec_t* types) {
  std::vector<ValueType> out;
  out.reserve(types->size);
  for (std::size_t i = 0; i < types->size; ++i) out.push_back(value_type_of(types->data[i]));
  return out;
}

}  // namespace

FuncType func_type_of(const wasm_functype_t* type) {
  return FuncType{value_types_of(wasm_functype_params(type)), value_types_of(wasm_functype_results(type))};
}

ExternKind extern_kind_of(wasm_externkind_t kind) {
  switch (kind) {
    case WASM_EXTERN_FUNC:
      return ExternKind::Func;
    case WASM_EXTERN_GLOBAL:
      return ExternKind::Global;
    case WASM_EXTERN_TABLE:
      return ExternKind::Table;
    case WASM_EXTERN_MEMORY:
      return ExternKind::Memory;
    default:
      return ExternKind::Tag;
  }
}

}  // namespace solvantrix::opawasm::engine
