#include "opawasm/engine/wasmtime_types.h"

namespace solvantrix::opawasm::engine {
namespace {

// Store items (wasmtime_extern_kind_t) number these four kinds as types do,
// so one mapping serves both; shared memories never reach it.
constexpr bool same_kind(int store_item_kind, int type_kind) { return store_item_kind == type_kind; }
static_assert(same_kind(WASMTIME_EXTERN_FUNC, WASM_EXTERN_FUNC) && same_kind(WASMTIME_EXTERN_GLOBAL, WASM_EXTERN_GLOBAL) &&
              same_kind(WASMTIME_EXTERN_TABLE, WASM_EXTERN_TABLE) && same_kind(WASMTIME_EXTERN_MEMORY, WASM_EXTERN_MEMORY));

ValueType value_type_of(wasm_valkind_t kind) {
  switch (kind) {
    case WASM_I32:
      return ValueType::I32;
    case WASM_I64:
      return ValueType::I64;
    case WASM_F32:
      return ValueType::F32;
    case WASM_F64:
      return ValueType::F64;
    case WASM_V128:
      return ValueType::V128;
    case WASM_FUNCREF:
      return ValueType::FuncRef;
    case WASM_EXTERNREF:
      return ValueType::ExternRef;
    default:
      return ValueType::Other;
  }
}

std::vector<ValueType> value_types_of(const wasm_valtype_vec_t* types) {
  std::vector<ValueType> out;
  out.reserve(types->size);
  for (std::size_t i = 0; i < types->size; ++i) out.push_back(value_type_of(wasm_valtype_kind(types->data[i])));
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
