#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

// Calendar and time-parsing builtins.
namespace solvantrix::opawasm::builtins::impls::time {

// An instant with the local calendar fields of its zone.
struct ZonedDateTime {
  std::int64_t timestamp = 0;           // nanoseconds since the Unix epoch
  std::int32_t utc_offset_seconds = 0;  // the zone's total offset at that instant
  std::int32_t year = 1970;
  std::uint32_t month = 1;       // 1..12
  std::uint32_t day = 1;         // 1..31
  std::uint32_t hour = 0;        // 0..23
  std::uint32_t minute = 0;      // 0..59
  std::uint32_t second = 0;      // 0..59
  std::uint32_t nanosecond = 0;  // 0..999999999
  std::string_view weekday;      // "Monday" .. "Sunday"
};

// A timestamp in nanoseconds since the Unix epoch, optionally with a zone
// name.
struct TimestampWithOptionalTimezone {
  std::int64_t ns = 0;
  std::optional<std::string> timezone;

  // Reads one JSON value: a signed 64-bit integer, or an array of exactly
  // such an integer and a string (the zone name, taken unchanged). Any
  // other well-formed value fails with "data did not match any variant of
  // untagged enum TimestampWithOptionalTimezone".
  [[nodiscard]] static ::solvantrix::json::Result<TimestampWithOptionalTimezone> json_decode(
      ::solvantrix::json::Reader& reader);

  // The variant with its values, as diagnostics show the argument:
  // Timestamp(0) or TimestampAndTimezone(0, "UTC").
  [[nodiscard]] std::string debug_text() const;

  // The instant in its zone (UTC when none is named). A name that is not
  // one of the built-in IANA zone and link names, compared by exact bytes,
  // fails with "Could not parse timezone: '<name>' is not a valid
  // timezone"; a known zone whose rules cannot be read from the system's
  // time-zone database fails with "Could not load timezone '<name>': ...".
  [[nodiscard]] Result<ZonedDateTime> into_datetime() &&;
};

// `ns` moved by `years` * 12 months, then by `months` months (each shift
// keeps the day of the month, or takes the target month's last day when it
// is shorter), then by `days` * 86400 seconds, all in UTC. Fails with
// "Invalid date" when a step leaves the years -262144..262143 or the result
// leaves the 64-bit nanosecond range.
[[nodiscard]] Result<std::int64_t> add_date(std::int64_t ns, std::int32_t years, std::int32_t months,
                                            std::int64_t days);
// The local [hour, minute, second] of `x` (the fraction dropped), its local
// [year, month, day], and the English name of its local day of the week.
// They fail only as into_datetime does.
[[nodiscard]] Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> clock(TimestampWithOptionalTimezone x);
[[nodiscard]] Result<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> date(TimestampWithOptionalTimezone x);
[[nodiscard]] Result<std::string> weekday(TimestampWithOptionalTimezone x);

// The evaluation time of `context` in nanoseconds since the Unix epoch;
// constant within one evaluation.
[[nodiscard]] std::int64_t now_ns(EvaluationContext& context);

// Reads a duration text: numbers with unit words (y, mon, w, d, h, m, s,
// ms, µs/us, ns and their longer forms, any case), joined by "+" or "*" or
// by nothing (a sum); a tail number without unit counts seconds. Fails
// with "dls express error: `...`" when the text does not fit that grammar,
// "parser error: `number too large to fit in target type`", "`not support
// '<op>' with '<op>' calculate`" when the tail mixes operators, or
// "overflow error" when the result exceeds 64 bits.
[[nodiscard]] Result<unsigned __int128> parse_duration_ns(std::string duration);

// Reads an RFC 3339 date-time ("2021-01-01T00:00:00.5+01:00") as
// nanoseconds since the Unix epoch. Fails with "input contains invalid
// characters", "premature end of input", "input is out of range", "trailing
// input", or "Invalid date" when the instant is outside the 64-bit
// nanosecond range.
[[nodiscard]] Result<std::int64_t> parse_rfc3339_ns(std::string value);

// Registered but not implemented: always fail with "not implemented".
[[nodiscard]] Result<std::array<std::uint8_t, 6>> diff(nlohmann::json ns1, nlohmann::json ns2);
[[nodiscard]] Result<std::int64_t> parse_ns(std::string layout, std::string value);

}  // namespace solvantrix::opawasm::builtins::impls::time
