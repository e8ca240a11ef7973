/*
 * Defines the five query-language builtins. Each returns the error from not_implemented() at once
 * and ignores its query and schema, so every call yields an Error.
 */
#include "opawasm/builtins/impls/graphql.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::graphql {

// The error comes back as a failed Result rather than as false, so a caller sees a failure instead
// of an invalid query.
Result<bool> is_valid(std::string /*query*/, std::string /*schema*/) {
  return std::unexpected(not_implemented());
}

Result<std::tuple<nlohmann::json, nlohmann::json>> parse(std::string /*query*/, std::string /*schema*/) {
  return std::unexpected(not_implemented());
}

Result<std::tuple<bool, nlohmann::json, nlohmann::json>> parse_and_verify(std::string /*query*/, std::string /*schema*/) {
  return std::unexpected(not_implemented());
}

Result<nlohmann::json> parse_query(std::string /*query*/) {
  return std::unexpected(not_implemented());
}

Result<nlohmann::json> parse_schema(std::string /*schema*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::graphql
