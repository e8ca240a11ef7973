/*
 * parse_module ignores its file name and source and returns the not_implemented() error for every
 * call.
 */
#include "opawasm/builtins/impls/rego.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::rego {

Result<nlohmann::json> parse_module(std::string /*filename*/, std::string /*rego*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::rego
