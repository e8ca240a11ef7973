/*
 * Builds the one-line debug form of an UnauthorizedError: the type name and its message, quoted by
 * json::debug_quote.
 */
#include "api/models/unauthorized_error.h"

#include "common/json_writer.h"

namespace solvantrix::api::models {

std::string debug_text(const UnauthorizedError& body) {
  return std::string("UnauthorizedError") +
         " { message: " + json::debug_quote(body.message) +
         " }";
}

}  // namespace solvantrix::api::models
