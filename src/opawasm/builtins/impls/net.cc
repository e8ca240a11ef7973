/*
 * Defines the network builtins. Each one returns the "not implemented" error without reading its
 * arguments.
 */
#include "opawasm/builtins/impls/net.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::net {

Result<nlohmann::json> cidr_contains_matches(nlohmann::json /*cidrs*/, nlohmann::json /*cidrs_or_ips*/) {
  return std::unexpected(not_implemented());
}

Result<std::set<std::string>> cidr_expand(std::string /*cidr*/) {
  return std::unexpected(not_implemented());
}

Result<std::set<std::string>> cidr_merge(nlohmann::json /*addrs*/) {
  return std::unexpected(not_implemented());
}

std::future<Result<std::set<std::string>>> lookup_ip_addr(std::string /*name*/) {
  // The promise is fulfilled before its future is returned, so waiting on that future never
  // blocks.
  std::promise<Result<std::set<std::string>>> ready;
  ready.set_value(std::unexpected(not_implemented()));
  return ready.get_future();
}

}  // namespace solvantrix::opawasm::builtins::impls::net
