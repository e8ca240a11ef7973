/*
 * Declares the object union builtin, which takes a list of JSON values and returns a JSON value or
 * an Error through Result.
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

// Object builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::object {

[[nodiscard]] Result<nlohmann::json> union_n(std::vector<nlohmann::json> objects);

}  // namespace solvantrix::opawasm::builtins::impls::object
