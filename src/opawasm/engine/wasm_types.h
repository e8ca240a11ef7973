#pragma once

// The WebAssembly types and the handles of store items, as the engine's
// interface names them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solvantrix::opawasm::engine {

// Other: any type but these (the other reference types: anyref, i31ref,
// exnref, non-nullable and typed references, ...), named "unsupported".
enum class ValueType { I32, I64, F32, F64, V128, FuncRef, ExternRef, Other };
enum class ExternKind { Func, Table, Memory, Global, Tag };

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;

  friend bool operator==(const FuncType& a, const FuncType& b) {
    return a.params == b.params && a.results == b.results;
  }
  friend bool operator!=(const FuncType& a, const FuncType& b) { return !(a == b); }
};

// A function type whose `params` parameters and `results` results are all i32.
[[nodiscard]] FuncType i32_func_type(std::size_t params, std::size_t results);

// The text form of a type, e.g. "(i32, i32) -> (i32)".
[[nodiscard]] std::string to_string(const FuncType& type);

// Handles: plain numbers, valid only with the Store that made them, for as
// long as that Store lives.
struct Func {
  std::size_t ref;
};
struct Memory {
  std::size_t ref;
};
struct Global {
  std::size_t ref;
};
struct Instance {
  std::size_t ref;
};
struct Extern {
  ExternKind kind;
  std::size_t ref;
};

struct MemoryLimits {
  std::uint64_t min_pages = 0;
  std::optional<std::uint64_t> max_pages;
};

}  // namespace solvantrix::opawasm::engine
