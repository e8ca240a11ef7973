/*
 * Declares the `uuid.rfc4122` builtin.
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

// UUID builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::uuid {

// The argument is taken only for the call signature; the result is always the not-implemented
// error.
[[nodiscard]] Result<std::string> rfc4122(std::string k);

}  // namespace solvantrix::opawasm::builtins::impls::uuid
