#pragma once

// The fixed table of time-zone names that the time builtins accept.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace solvantrix::opawasm::builtins::impls::time::internal {

inline constexpr std::size_t kTimeZoneNameCount = 597;

// The table index of `name`, compared by exact bytes (no case folding, no
// trimming); nothing for any other text. Allocates nothing.
[[nodiscard]] std::optional<std::size_t> find_time_zone(std::string_view name);

// The name at `index` (< kTimeZoneNameCount). The view is valid forever.
[[nodiscard]] std::string_view time_zone_name(std::size_t index);

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
