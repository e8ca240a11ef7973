/*
 * Declares parse_module, which takes a file name and module source and has a JSON value as its
 * result type. Its definition returns the not_implemented() error for any arguments.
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

// Policy-language builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::rego {

[[nodiscard]] Result<nlohmann::json> parse_module(std::string filename, std::string rego);

}  // namespace solvantrix::opawasm::builtins::impls::rego
