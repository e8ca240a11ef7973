/*
 * Declares the glob builtin quote_meta. It takes a pattern string and returns a Result holding
 * either a string or an Error.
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

// Glob builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::glob {

// The definition yields not_implemented() for every pattern.
[[nodiscard]] Result<std::string> quote_meta(std::string pattern);

}  // namespace solvantrix::opawasm::builtins::impls::glob
