/*
 * Reads the POSIX TZ string that ends a TZif file and computes the offset it gives at a Unix time.
 * parse walks the text with TzReader: a standard name and offset, then optionally a daylight name,
 * its offset and two switch dates. utc_offset takes the year in standard local time and turns both
 * switch dates into Unix times through switch_day. It then decides whether the time falls in the
 * saving period, which may wrap around the new year.
 */
#include "opawasm/builtins/impls/time_zone_rule.h"

#include "opawasm/builtins/impls/time_civil.h"

namespace solvantrix::opawasm::builtins::impls::time::internal {
namespace {

// Offsets may reach 24 hours either way. Switch times may reach 167 hours, so a switch can fall
// days away from its nominal date.
constexpr int kMaxOffsetHours = 24;
constexpr int kMaxSwitchHours = 167;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class TzReader {
 public:
  explicit TzReader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  // At the end this yields NUL, which no digit or letter test accepts, so callers can peek without
  // bounds checks.
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }

  [[nodiscard]] bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // "<...>" of letters, digits and signs, or three or more letters.
  [[nodiscard]] bool skip_name() {
    if (consume('<')) {
      std::size_t length = 0;
      while (!at_end() && (is_ascii_alpha(peek()) || is_ascii_digit(peek()) || peek() == '+' || peek() == '-')) {
        ++pos_;
        ++length;
      }
      // A quoted name needs at least one character and the closing ">", as in "<+03>". A bare name
      // needs at least three letters, so "UT" fails.
      return length > 0 && consume('>');
    }
    std::size_t length = 0;
    while (!at_end() && is_ascii_alpha(peek())) {
      ++pos_;
      ++length;
    }
    return length >= 3;
  }

  // One to `max_digits` decimal digits, at most `max`.
  [[nodiscard]] std::optional<int> number(int max_digits, int max) {
    int value = 0;
    int digits = 0;
    while (digits < max_digits && is_ascii_digit(peek())) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      ++digits;
    }
    // Reading stops after max_digits even if more digits follow; those are left in place, so the
    // caller's next check fails on them.
    if (digits == 0 || value > max) return std::nullopt;
    return value;
  }

  // [+|-]h[h..][:mm[:ss]] in seconds, the sign applied.
  [[nodiscard]] std::optional<std::int32_t> signed_time(int max_hours) {
    int sign = 1;
    if (consume('-')) {
      sign = -1;
    } else {
      (void)consume('+');
    }
    // Three hour digits are allowed only under the 167-hour cap; "-3:30" reads as -12,600.
    const std::optional<int> hours = number(max_hours >= 100 ? 3 : 2, max_hours);
    if (!hours) return std::nullopt;
    int minutes = 0;
    int seconds = 0;
    if (consume(':')) {
      const std::optional<int> m = number(2, 59);
      if (!m) return std::nullopt;
      minutes = *m;
      if (consume(':')) {
        const std::optional<int> s = number(2, 59);
        if (!s) return std::nullopt;
        seconds = *s;
      }
    }
    return sign * (*hours * 3'600 + minutes * 60 + seconds);
  }

  [[nodiscard]] std::optional<PosixZoneRule::SwitchDate> switch_date() {
    using Kind = PosixZoneRule::SwitchDate::Kind;
    PosixZoneRule::SwitchDate date;
    if (consume('J')) {
      const std::optional<int> day = number(3, 365);
      // A Julian day runs from 1 to 365; the zero-based form below runs from 0 to 365.
      if (!day || *day < 1) return std::nullopt;
      date.kind = Kind::kJulianNoLeap;
      date.day = *day;
    } else if (consume('M')) {
      const std::optional<int> month = number(2, 12);
      if (!month || *month < 1 || !consume('.')) return std::nullopt;
      const std::optional<int> week = number(1, 5);
      if (!week || *week < 1 || !consume('.')) return std::nullopt;
      // Weekday runs from 0 to 6 and week from 1 to 5, where week 5 means the last such weekday of
      // the month.
      const std::optional<int> weekday = number(1, 6);
      if (!weekday) return std::nullopt;
      date.kind = Kind::kMonthWeekDay;
      date.month = *month;
      date.week = *week;
      date.day = *weekday;
    } else {
      const std::optional<int> day = number(3, 365);
      if (!day) return std::nullopt;
      date.kind = Kind::kZeroBasedDay;
      date.day = *day;
    }
    if (consume('/')) {
      const std::optional<std::int32_t> time = signed_time(kMaxSwitchHours);
      if (!time) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01 of the switch date in `year`.
std::int64_t switch_day(const PosixZoneRule::SwitchDate& date, std::int64_t year) {
  using Kind = PosixZoneRule::SwitchDate::Kind;
  const std::int64_t january_first = days_from_civil({year, 1, 1});
  switch (date.kind) {
    case Kind::kJulianNoLeap:
      // February 29 is never counted, so day 60 is always March 1.
      return january_first + date.day - 1 + (is_leap_year(year) && date.day >= 60 ? 1 : 0);
    case Kind::kZeroBasedDay:
      return january_first + date.day;
    case Kind::kMonthWeekDay: {
      const auto month = static_cast<unsigned>(date.month);
      const std::int64_t first = days_from_civil({year, month, 1});
      const auto first_weekday = static_cast<int>(weekday_from_days(first));
      // Days from the 1st to the first wanted weekday, plus whole weeks. With the 1st on weekday
      // 5, day 0 and week 2 give 2 + 7 = 9, that is, the 10th.
      std::int64_t offset = (date.day - first_weekday + 7) % 7 + (date.week - 1) * 7;
      while (offset >= days_in_month(year, month)) offset -= 7;
      return first + offset;
    }
  }
  return january_first;
}

}  // namespace

std::optional<PosixZoneRule> PosixZoneRule::parse(std::string_view text) {
  TzReader reader(text);
  PosixZoneRule rule;
  if (!reader.skip_name()) return std::nullopt;
  // POSIX offsets count hours west of Greenwich; ours count seconds east.
  const std::optional<std::int32_t> standard = reader.signed_time(kMaxOffsetHours);
  if (!standard) return std::nullopt;
  // For example, "EST5" stores -18,000.
  rule.standard_offset_ = -*standard;
  if (reader.at_end()) return rule;

  if (!reader.skip_name()) return std::nullopt;
  // With no explicit offset, the daylight offset is one hour ahead of standard.
  std::int32_t daylight = rule.standard_offset_ + 3'600;
  if (reader.peek() != ',') {
    const std::optional<std::int32_t> explicit_offset = reader.signed_time(kMaxOffsetHours);
    if (!explicit_offset) return std::nullopt;
    daylight = -*explicit_offset;
  }
  rule.daylight_offset_ = daylight;
  // Once a daylight name is given, both switch dates are required, and nothing may follow the end
  // date.
  if (!reader.consume(',')) return std::nullopt;
  const std::optional<SwitchDate> start = reader.switch_date();
  if (!start || !reader.consume(',')) return std::nullopt;
  const std::optional<SwitchDate> end = reader.switch_date();
  if (!end || !reader.at_end()) return std::nullopt;
  rule.daylight_start_ = *start;
  rule.daylight_end_ = *end;
  return rule;
}

std::int32_t PosixZoneRule::utc_offset(std::int64_t unix_seconds) const {
  // No daylight offset means the rule had only a standard part.
  if (!daylight_offset_) return standard_offset_;
  // The year comes from standard local time, so a moment just before local New Year uses that
  // year's switch dates.
  const std::int64_t year = civil_from_days(floor_div(unix_seconds + standard_offset_, kSecondsPerDay)).year;
  // The start is given in standard local time, the end in daylight-saving
  // local time.
  const std::int64_t start =
      switch_day(daylight_start_, year) * kSecondsPerDay + daylight_start_.time - standard_offset_;
  const std::int64_t end = switch_day(daylight_end_, year) * kSecondsPerDay + daylight_end_.time - *daylight_offset_;
  // A start after the end within one year is a southern-hemisphere rule (or
  // a negative daylight saving) whose saving period spans the new year.
  const bool daylight = start < end ? (start <= unix_seconds && unix_seconds < end)
                                    : !(end <= unix_seconds && unix_seconds < start);
  return daylight ? *daylight_offset_ : standard_offset_;
}

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
