/*
 * Builds the one-line debug form of an InvalidRequestError: the type name, then field and message,
 * each quoted by json::debug_quote.
 */
#include "api/models/invalid_request_error.h"

#include "common/json_writer.h"

namespace solvantrix::api::models {

std::string debug_text(const InvalidRequestError& body) {
  return std::string("InvalidRequestError") +
         " { field: " + json::debug_quote(body.field) +
         ", message: " + json::debug_quote(body.message) +
         " }";
}

}  // namespace solvantrix::api::models
