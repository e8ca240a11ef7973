/*
 * Defines union_n, which ignores its objects and always returns the "not implemented" error.
 */
#include "opawasm/builtins/impls/object.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::object {

Result<nlohmann::json> union_n(std::vector<nlohmann::json> /*objects*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::object
