#pragma once

#include <nlohmann/json.hpp>

#include "opawasm/builtins/impls/json.h"

// Applying JSON Patch operations (RFC 6902) with JSON Pointers (RFC 6901).
namespace solvantrix::opawasm::builtins::impls::json::internal {

// Applies one operation to `document` in place. Returns false when the
// operation cannot apply (missing target, bad pointer or index, a move
// into its own child, a failed test); `document` may then be partly
// changed.
[[nodiscard]] bool apply_operation(nlohmann::json& document, const PatchOperation& operation);

// Structural equality as `test` needs it: numbers are equal only when both
// are integers of equal value or both floats of equal value (1 differs from
// 1.0); object member order does not matter.
[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace solvantrix::opawasm::builtins::impls::json::internal
