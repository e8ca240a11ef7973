/*
 * Implements the calendar builtins: decoding a timestamp argument with an optional zone name,
 * turning an instant into local calendar fields, and moving a timestamp by years, months and days.
 * into_datetime is the shared path. clock, date and weekday each call it and return some of its
 * fields, so they fail exactly as it does. add_date works only in UTC. It splits the instant into
 * a civil date, a second of the day and a nanosecond. It shifts the date through shift_months
 * twice, then adds the days as seconds, checking each step for overflow. diff and parse_ns only
 * return the not-implemented error.
 */
#include "opawasm/builtins/impls/time.h"

#include <algorithm>
#include <limits>

#include "common/json_writer.h"
#include "opawasm/builtins/impls/not_implemented.h"
#include "opawasm/builtins/impls/time_civil.h"
#include "opawasm/builtins/impls/time_zone.h"
#include "opawasm/builtins/impls/time_zone_names.h"

namespace solvantrix::opawasm::builtins::impls::time {
namespace {

using internal::CivilDate;
using internal::kNanosPerSecond;
using internal::kSecondsPerDay;

// json_decode returns this for any well-formed value that is neither an integer nor a two-element
// [integer, string] array.
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum TimestampWithOptionalTimezone";
constexpr std::string_view kInvalidDate = "Invalid date";

// The years within which add_date may move a date, whatever the step.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

// Indexed by weekday_from_days, where 0 is Sunday.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// The unsigned test runs first so that values above INT64_MAX are rejected rather than wrapped.
// Floating numbers, strings and other kinds give nothing, e.g. 1.5 or "0".
std::optional<std::int64_t> as_timestamp(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// `date` moved by `months` months, the day clamped to the target month's
// length; nothing when the target year is outside kMinYear..kMaxYear.
std::optional<CivilDate> shift_months(CivilDate date, std::int64_t months) {
  // |year * 12| stays below 2^22 and |months| below 2^35: no overflow.
  const std::int64_t index = date.year * 12 + (date.month - 1) + months;
  // floor_div and floor_mod keep negative steps right. For January 2024 minus 2 months, index =
  // 24288 - 2 = 24286, which gives year 2023 and month 24286 mod 12 + 1 = 11.
  const std::int64_t year = internal::floor_div(index, 12);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const auto month = static_cast<unsigned>(internal::floor_mod(index, 12) + 1);
  // Clamping turns 2023-01-31 plus one month into 2023-02-28.
  return CivilDate{year, month, std::min(date.day, internal::days_in_month(year, month))};
}

}  // namespace

::solvantrix::json::Result<TimestampWithOptionalTimezone> TimestampWithOptionalTimezone::json_decode(
    ::solvantrix::json::Reader& reader) {
  ::solvantrix::json::Result<nlohmann::json> value = reader.read_value();
  if (!value) return std::unexpected(std::move(value).error());
  // A bare integer is tried before the array form.
  if (std::optional<std::int64_t> ns = as_timestamp(*value)) return TimestampWithOptionalTimezone{*ns, std::nullopt};
  if (value->is_array() && value->size() == 2 && (*value)[1].is_string()) {
    if (std::optional<std::int64_t> ns = as_timestamp((*value)[0])) {
      return TimestampWithOptionalTimezone{*ns, (*value)[1].get<std::string>()};
    }
  }
  return std::unexpected(::solvantrix::json::Error{std::string(kNoVariant)});
}

std::string TimestampWithOptionalTimezone::debug_text() const {
  if (!timezone) return "Timestamp(" + std::to_string(ns) + ")";
  return "TimestampAndTimezone(" + std::to_string(ns) + ", " + ::solvantrix::json::debug_quote(*timezone) + ")";
}

Result<ZonedDateTime> TimestampWithOptionalTimezone::into_datetime() && {
  // Flooring keeps pre-epoch instants right: ns = -1 gives second -1, and nanosecond 999999999
  // later on.
  const std::int64_t seconds = internal::floor_div(ns, kNanosPerSecond);
  std::int32_t offset = 0;
  if (timezone) {
    const std::optional<std::size_t> zone = internal::find_time_zone(*timezone);
    if (!zone) {
      return std::unexpected(Error("Could not parse timezone: '" + *timezone + "' is not a valid timezone"));
    }
    Result<const internal::ZoneRules*> rules = internal::zone_rules(*zone);
    if (!rules) return std::unexpected(std::move(rules).error());
    // The offset is looked up at the UTC second, then added to get local time.
    offset = (*rules)->utc_offset(seconds);
  }
  // |seconds| < 2^34 and |offset| < 2^17: the local time cannot overflow.
  const std::int64_t local = seconds + offset;
  // Flooring maps local = -1 to day -1 and second 86399, i.e. 1969-12-31 23:59:59.
  const std::int64_t days = internal::floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = internal::floor_mod(local, kSecondsPerDay);
  const CivilDate date = internal::civil_from_days(days);
  ZonedDateTime out;
  out.timestamp = ns;
  out.utc_offset_seconds = offset;
  out.year = static_cast<std::int32_t>(date.year);
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<std::uint32_t>(second_of_day / 3'600);
  out.minute = static_cast<std::uint32_t>(second_of_day / 60 % 60);
  out.second = static_cast<std::uint32_t>(second_of_day % 60);
  out.nanosecond = static_cast<std::uint32_t>(internal::floor_mod(ns, kNanosPerSecond));
  // The weekday comes from the local day count, so a zone can move it off the UTC weekday.
  out.weekday = kWeekdayNames[internal::weekday_from_days(days)];
  return out;
}

Result<std::int64_t> add_date(std::int64_t ns, std::int32_t years, std::int32_t months, std::int64_t days) {
  const std::int64_t seconds = internal::floor_div(ns, kNanosPerSecond);
  const std::int64_t nanosecond = internal::floor_mod(ns, kNanosPerSecond);
  const std::int64_t second_of_day = internal::floor_mod(seconds, kSecondsPerDay);
  // The time of day and the nanosecond are set aside here and put back unchanged after the date
  // moves.
  const CivilDate start = internal::civil_from_days(internal::floor_div(seconds, kSecondsPerDay));

  // Years and months shift one after the other, each clamping the day.
  const std::optional<CivilDate> after_years = shift_months(start, std::int64_t{years} * 12);
  // Order matters: 2024-02-29 plus 1 year gives 2025-02-28, then plus 1 month gives 2025-03-28,
  // not 03-29.
  if (!after_years) return std::unexpected(Error(std::string(kInvalidDate)));
  const std::optional<CivilDate> after_months = shift_months(*after_years, months);
  if (!after_months) return std::unexpected(Error(std::string(kInvalidDate)));

  // The date lies within kMinYear..kMaxYear, so its seconds fit easily.
  const std::int64_t base = internal::days_from_civil(*after_months) * kSecondsPerDay + second_of_day;
  std::int64_t shift = 0;
  std::int64_t moved = 0;
  // `days` is an unbounded 64-bit count, so both the product and the sum can overflow. The
  // builtins report that instead of wrapping.
  if (__builtin_mul_overflow(days, kSecondsPerDay, &shift) || __builtin_add_overflow(base, shift, &moved)) {
    return std::unexpected(Error(std::string(kInvalidDate)));
  }
  // The 128-bit product cannot overflow, so the range check below sees the true value.
  const __int128 result = static_cast<__int128>(moved) * kNanosPerSecond + nanosecond;
  if (result < std::numeric_limits<std::int64_t>::min() || result > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(Error(std::string(kInvalidDate)));
  }
  return static_cast<std::int64_t>(result);
}

Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> clock(TimestampWithOptionalTimezone x) {
  Result<ZonedDateTime> local = std::move(x).into_datetime();
  if (!local) return std::unexpected(std::move(local).error());
  return std::tuple{local->hour, local->minute, local->second};
}

Result<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> date(TimestampWithOptionalTimezone x) {
  Result<ZonedDateTime> local = std::move(x).into_datetime();
  if (!local) return std::unexpected(std::move(local).error());
  return std::tuple{local->year, local->month, local->day};
}

Result<std::string> weekday(TimestampWithOptionalTimezone x) {
  Result<ZonedDateTime> local = std::move(x).into_datetime();
  if (!local) return std::unexpected(std::move(local).error());
  return std::string(local->weekday);
}

std::int64_t now_ns(EvaluationContext& context) { return context.now().time_since_epoch().count(); }

Result<std::array<std::uint8_t, 6>> diff(nlohmann::json /*ns1*/, nlohmann::json /*ns2*/) {
  return std::unexpected(not_implemented());
}

Result<std::int64_t> parse_ns(std::string /*layout*/, std::string /*value*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::time
