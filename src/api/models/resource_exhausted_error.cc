/*
 * Builds the one-line debug form of a ResourceExhaustedError: the type name followed by
 * resource_type, identifier and message, in that order, each quoted by json::debug_quote.
 */
#include "api/models/resource_exhausted_error.h"

#include "common/json_writer.h"

namespace solvantrix::api::models {

std::string debug_text(const ResourceExhaustedError& body) {
  return std::string("ResourceExhaustedError") +
         " { resource_type: " + json::debug_quote(body.resource_type) +
         ", identifier: " + json::debug_quote(body.identifier) +
         ", message: " + json::debug_quote(body.message) +
         " }";
}

}  // namespace solvantrix::api::models
