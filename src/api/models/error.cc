/*
 * Builds the one-line debug form of an Error by joining the type name with each member quoted by
 * json::debug_quote.
 */
#include "api/models/error.h"

#include "common/json_writer.h"

namespace solvantrix::api::models {

std::string debug_text(const Error& body) {
  return std::string("Error") +
         " { trace_id: " + json::debug_quote(body.trace_id) +
         ", message: " + json::debug_quote(body.message) +
         " }";
}

}  // namespace solvantrix::api::models
