/*
 * Declares the graph builtin reachable_paths, which takes a JSON graph and returns a Result
 * holding either a JSON value or an Error.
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

// Graph builtin (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::graph {

// The definition yields not_implemented() for every graph.
[[nodiscard]] Result<nlohmann::json> reachable_paths(nlohmann::json graph);

}  // namespace solvantrix::opawasm::builtins::impls::graph
