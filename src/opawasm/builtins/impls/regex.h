/*
 * Declares four regex builtins with their argument and result types: strings for patterns, values,
 * globs and delimiters, a 64-bit count for find_n, and a string list or a bool as the result. Each
 * definition returns the not_implemented() error for every input.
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

// Regular-expression builtins (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::regex {

[[nodiscard]] Result<std::vector<std::string>> find_n(std::string pattern, std::string value, std::int64_t number);
[[nodiscard]] Result<bool> globs_match(std::string glob1, std::string glob2);
[[nodiscard]] Result<std::vector<std::string>> split(std::string pattern, std::string value);
[[nodiscard]] Result<bool> template_match(std::string pattern, std::string value, std::string delimiter_start,
                                          std::string delimiter_end);

}  // namespace solvantrix::opawasm::builtins::impls::regex
