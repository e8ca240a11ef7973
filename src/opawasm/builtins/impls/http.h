/*
 * Declares the HTTP send builtin, which takes a request as a JSON value and reports either a JSON
 * result or an Error through Result.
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

// HTTP builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::http {

[[nodiscard]] Result<nlohmann::json> send(nlohmann::json request);

}  // namespace solvantrix::opawasm::builtins::impls::http
