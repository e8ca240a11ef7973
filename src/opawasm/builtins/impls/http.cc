/*
 * Defines send, which returns the error from not_implemented() for every request and never reads
 * it.
 */
#include "opawasm/builtins/impls/http.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::http {

Result<nlohmann::json> send(nlohmann::json /*request*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::http
