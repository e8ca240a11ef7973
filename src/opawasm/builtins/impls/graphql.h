/*
 * Declares the query-language builtins for validating, parsing a query against a schema, and
 * parsing either one alone. Each returns a Result whose error branch carries an Error.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

// Query-language builtins (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::graphql {

// Validity comes back as a bool inside the Result, separate from the error branch.
[[nodiscard]] Result<bool> is_valid(std::string query, std::string schema);
[[nodiscard]] Result<std::tuple<nlohmann::json, nlohmann::json>> parse(std::string query, std::string schema);
// On success the tuple holds the bool first, then two JSON values.
[[nodiscard]] Result<std::tuple<bool, nlohmann::json, nlohmann::json>> parse_and_verify(std::string query,
                                                                                      std::string schema);
[[nodiscard]] Result<nlohmann::json> parse_query(std::string query);
[[nodiscard]] Result<nlohmann::json> parse_schema(std::string schema);

}  // namespace solvantrix::opawasm::builtins::impls::graphql
