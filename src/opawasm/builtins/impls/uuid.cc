/*
 * Gives `uuid.rfc4122` a body that always fails with the shared not-implemented error.
 */
#include "opawasm/builtins/impls/uuid.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::uuid {

Result<std::string> rfc4122(std::string /*k*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::uuid
