#pragma once

// The offset rules of the zones in the time-zone name table, read from the
// compiled zone files (TZif, RFC 8536) built into the engine.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/time_zone_rule.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm::builtins::impls::time::internal {

class ZoneRules {
 public:
  // Reads the contents of a TZif file, version 1 to 4. Fails with a short
  // reason when the data is truncated or inconsistent, carries leap
  // seconds, or ends with a TZ rule that cannot be read.
  [[nodiscard]] static std::expected<ZoneRules, std::string> from_tzif(std::string_view bytes);

  // The total offset from UTC, in seconds east, at `unix_seconds`: the
  // first listed offset before the first transition, the listed offsets
  // between transitions, and the file's recurring rule after the last
  // transition (the last listed offset when the file has no rule).
  [[nodiscard]] std::int32_t utc_offset(std::int64_t unix_seconds) const;

 private:
  std::vector<std::int64_t> transitions_;   // ascending, in Unix seconds
  std::vector<std::int32_t> offset_after_;  // per transition
  std::int32_t initial_offset_ = 0;
  std::optional<PosixZoneRule> rule_;
};

// The rules of the table's zone `index` (see time_zone_names.h), read from
// its built-in zone file on first use and kept for the life of the process;
// no file is opened. Safe to call from any thread. Fails with "Could not
// load timezone '<name>': <reason>" should the built-in data not read.
[[nodiscard]] Result<const ZoneRules*> zone_rules(std::size_t index);

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
