#pragma once

// The guard around every entry point that the interpreter calls: a C++
// exception (memory exhausted, mostly) must not unwind through the
// interpreter's frames, so it becomes a pending Python exception and the
// entry point's failure value.

#include <type_traits>

namespace solvantrix::python {

// Sets MemoryError for std::bad_alloc, else RuntimeError with the
// exception's text; call only from a catch block.
void raise_from_current_exception() noexcept;

template <class Result>
constexpr Result failure_value() {
  if constexpr (std::is_same_v<Result, int>) {
    return -1;  // the setters' failure
  } else {
    return Result{};  // a null object pointer
  }
}

template <auto function>
struct Guarded;

template <class Result, class... Args, Result (*function)(Args...)>
struct Guarded<function> {
  static Result call(Args... args) noexcept {
    try {
      return function(args...);
    } catch (...) {
      raise_from_current_exception();
      return failure_value<Result>();
    }
  }
};

// The guarded form of `function`, with the same signature.
template <auto function>
constexpr auto guarded = &Guarded<function>::call;

}  // namespace solvantrix::python
