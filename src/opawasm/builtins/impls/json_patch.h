#pragma once

#include <nlohmann/json.hpp>

#include "opawasm/builtins/impls/built_value_budget.h"
#include "opawasm/builtins/impls/json.h"

// Applying JSON Patch operations (RFC 6902) with JSON Pointers (RFC 6901).
namespace solvantrix::opawasm::builtins::impls::json::internal {

enum class Applied {
  kDone,
  // The operation cannot apply: a missing target, a bad pointer or index, a
  // move into its own child, a failed test.
  kFailed,
  // The value a "copy" would build does not fit in `budget`; checked before
  // anything is copied.
  kTooLarge,
};

// Applies one operation to `document` in place, counting each value that
// a "copy" builds against `budget` (an added or replacing value is in the
// patch already, and a move builds nothing new). Unless it is done,
// `document` may be partly changed.
[[nodiscard]] Applied apply_operation(nlohmann::json& document, const PatchOperation& operation,
                                      impls::internal::BuiltValueBudget& budget);

// Structural equality as `test` needs it: numbers are equal only when both
// are integers of equal value or both floats of equal value (1 differs from
// 1.0); object member order does not matter.
[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace solvantrix::opawasm::builtins::impls::json::internal
