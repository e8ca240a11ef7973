/*
 * Defines reachable_paths, which returns the error from not_implemented() for any graph, without
 * reading it.
 */
#include "opawasm/builtins/impls/graph.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::graph {

Result<nlohmann::json> reachable_paths(nlohmann::json /*graph*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::graph
