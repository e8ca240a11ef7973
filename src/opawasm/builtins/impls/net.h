#pragma once

#include <array>
#include <cstdint>
#include <future>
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

// Network builtins (registered, not implemented).

namespace solvantrix::opawasm::builtins::impls::net {

[[nodiscard]] Result<nlohmann::json> cidr_contains_matches(nlohmann::json cidrs, nlohmann::json cidrs_or_ips);
[[nodiscard]] Result<std::set<std::string>> cidr_expand(std::string cidr);
[[nodiscard]] Result<std::set<std::string>> cidr_merge(nlohmann::json addrs);
// The one asynchronous builtin: its future is ready at once.
[[nodiscard]] std::future<Result<std::set<std::string>>> lookup_ip_addr(std::string name);

}  // namespace solvantrix::opawasm::builtins::impls::net
