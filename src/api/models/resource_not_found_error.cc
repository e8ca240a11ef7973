/*
 * Builds the one-line debug form of a ResourceNotFoundError: the type name followed by
 * resource_type, identifier and message, in that order, each quoted by json::debug_quote.
 */
#include "api/models/resource_not_found_error.h"

#include "common/json_writer.h"

namespace solvantrix::api::models {

std::string debug_text(const ResourceNotFoundError& body) {
  return std::string("ResourceNotFoundError") +
         " { resource_type: " + json::debug_quote(body.resource_type) +
         ", identifier: " + json::debug_quote(body.identifier) +
         ", message: " + json::debug_quote(body.message) +
         " }";
}

}  // namespace solvantrix::api::models
