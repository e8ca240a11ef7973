/*
 * Gives text names to value types and builds function types whose values are all i32; to_string
 * renders each list through type_name.
 */
#include "opawasm/engine/wasm_types.h"

#include <string_view>

namespace solvantrix::opawasm::engine {
namespace {

std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::I32:
      return "i32";
    case ValueType::I64:
      return "i64";
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::V128:
      return "v128";
    case ValueType::FuncRef:
      return "funcref";
    case ValueType::ExternRef:
      return "externref";
    case ValueType::Other:
      return "unsupported";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which
  // reads as "unsupported", like Other.
  return "unsupported";
}

}  // namespace

FuncType i32_func_type(std::size_t params, std::size_t results) {
  return FuncType{std::vector<ValueType>(params, ValueType::I32), std::vector<ValueType>(results, ValueType::I32)};
}

std::string to_string(const FuncType& type) {
  const auto list = [](const std::vector<ValueType>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out += ", ";
      out += type_name(types[i]);
    }
    return out + ")";
  };
  // Empty lists still print their parentheses: i32_func_type(0, 0) gives "() -> ()".
  return list(type.params) + " -> " + list(type.results);
}

}  // namespace solvantrix::opawasm::engine
