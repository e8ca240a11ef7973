#pragma once

// The compiled zone files (TZif, RFC 8536) of the time-zone name table,
// built into the engine from the build machine's zone database, so that
// zone rules never depend on the host's files.

#include <cstddef>
#include <string_view>

namespace solvantrix::opawasm::builtins::impls::time::internal {

// The zone file of the table's zone `index` (< kTimeZoneNameCount, see
// time_zone_names.h). The view is valid forever.
[[nodiscard]] std::string_view embedded_zone_file(std::size_t index);

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
