#pragma once

// A zone's recurring rule in the POSIX TZ form that compiled time-zone files
// carry for instants after their last listed transition, for example
// "EST5EDT,M3.2.0,M11.1.0" or "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0".

#include <cstdint>
#include <optional>
#include <string_view>

namespace solvantrix::opawasm::builtins::impls::time::internal {

class PosixZoneRule {
 public:
  // Reads a whole TZ text: a standard name and offset, optionally followed
  // by a daylight-saving name, offset and the two yearly switch dates
  // ("Jn", "n" or "Mm.w.d", each with an optional "/time" whose hours may
  // run from -167 to 167). Nothing for any other text, including a
  // daylight-saving name without switch dates.
  [[nodiscard]] static std::optional<PosixZoneRule> parse(std::string_view text);

  // The total offset from UTC, in seconds east, in force at `unix_seconds`.
  // Defined for every 64-bit input whose year stays within a few hundred
  // thousand years of today.
  [[nodiscard]] std::int32_t utc_offset(std::int64_t unix_seconds) const;

  // A switch date of the yearly rule.
  struct SwitchDate {
    enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay };
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;    // Jn: 1..365; n: 0..365; M: the weekday, 0 (Sunday)..6
    int month = 0;  // M only: 1..12
    int week = 0;   // M only: 1..5, 5 meaning the last
    std::int32_t time = 7'200;  // seconds after local midnight
  };

 private:
  std::int32_t standard_offset_ = 0;  // seconds east of UTC
  std::optional<std::int32_t> daylight_offset_;
  SwitchDate daylight_start_;
  SwitchDate daylight_end_;
};

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
