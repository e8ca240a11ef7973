/*
 * Converts between engine failures and policy Errors, carrying a host function's Error through the
 * guest call inside the failure's std::any so that its chain survives.
 */
#include "opawasm/engine_error.h"

#include <any>
#include <utility>

namespace solvantrix::opawasm {

Error to_error(engine::Failure failure) {
  // The pointer form of any_cast gives null when host_error is empty or holds another type.
  if (Error* raised = std::any_cast<Error>(&failure.host_error)) return std::move(*raised);
  return Error(std::move(failure.message));
}

engine::Failure to_failure(Error error) {
  std::string message = error.message();
  return engine::Failure{std::move(message), std::any(std::move(error))};
}

}  // namespace solvantrix::opawasm
