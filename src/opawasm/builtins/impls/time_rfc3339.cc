// time.parse_rfc3339_ns: "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|±hh:mm)".
// The syntax and the offset are checked while reading; the date and time
// fields only once the whole text has been read.

#include <expected>
#include <limits>
#include <optional>

#include "opawasm/builtins/impls/time.h"
#include "opawasm/builtins/impls/time_civil.h"

namespace solvantrix::opawasm::builtins::impls::time {
namespace {

// Reasons a read stops. Each maps to a fixed message in refusal_text, and that message is the
// error parse_rfc3339_ns returns.
enum class Refusal { kInvalidCharacters, kPrematureEnd, kOutOfRange, kTrailingInput };

constexpr std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::kInvalidCharacters:
      return "input contains invalid characters";
    case Refusal::kPrematureEnd:
      return "premature end of input";
    case Refusal::kOutOfRange:
      return "input is out of range";
    case Refusal::kTrailingInput:
      return "trailing input";
  }
  // Reached only for a value outside the four enumerators.
  return "input contains invalid characters";
}

constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212

// Raw values as read. Month, day, hour, minute and second are range-checked only in
// fields_in_range, after the whole text has been read.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanosecond = 0;
  std::int64_t offset_seconds = 0;  // east of UTC
};

// Reads left to right; the first refusal sticks and every later step
// does nothing.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Calls follow the text's order, and each helper does nothing once a refusal is set, so the
  // first fault's reason is the one returned.
  [[nodiscard]] std::expected<Fields, Refusal> read() {
    Fields f;
    f.year = digits(4);
    expect("-");
    f.month = digits(2);
    expect("-");
    f.day = digits(2);
    // The date and time may be joined by "T", "t" or a space.
    expect("Tt ");
    f.hour = digits(2);
    expect(":");
    f.minute = digits(2);
    expect(":");
    f.second = digits(2);
    f.nanosecond = fraction();
    f.offset_seconds = offset();
    if (refusal_) return std::unexpected(*refusal_);
    // Only text read without a refusal can fail as trailing input, for example a byte after the
    // "Z".
    if (pos_ != text_.size()) return std::unexpected(Refusal::kTrailingInput);
    return f;
  }

 private:
  [[nodiscard]] std::size_t remaining() const { return text_.size() - pos_; }
  [[nodiscard]] static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void refuse(Refusal refusal) {
    if (!refusal_) refusal_ = refusal;
  }

  // Exactly `count` digits; too few bytes left is a premature end whatever
  // they are.
  int digits(std::size_t count) {
    if (refusal_) return 0;
    // For example, in "2024-1" the month fails as a premature end, even though a digit follows the
    // dash.
    if (remaining() < count) {
      refuse(Refusal::kPrematureEnd);
      return 0;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) {
        refuse(Refusal::kInvalidCharacters);
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // One byte out of `allowed`.
  void expect(std::string_view allowed) {
    if (refusal_) return;
    if (remaining() == 0) {
      refuse(Refusal::kPrematureEnd);
    } else if (allowed.find(text_[pos_]) == std::string_view::npos) {
      refuse(Refusal::kInvalidCharacters);
    } else {
      ++pos_;
    }
  }

  // Optional "." and one or more digits, of which the first nine count.
  std::int64_t fraction() {
    if (refusal_ || remaining() == 0 || text_[pos_] != '.') return 0;
    ++pos_;
    if (remaining() == 0) {
      refuse(Refusal::kPrematureEnd);
      return 0;
    }
    if (!is_digit(text_[pos_])) {
      refuse(Refusal::kInvalidCharacters);
      return 0;
    }
    std::int64_t nanosecond = 0;
    std::int64_t scale = 100'000'000;
    // Every digit is consumed, but the scale reaches 0 after the ninth, so later digits add
    // nothing. ".5" gives 500,000,000 and ".1234567891" gives 123,456,789.
    for (; remaining() > 0 && is_digit(text_[pos_]); ++pos_) {
      nanosecond += (text_[pos_] - '0') * scale;
      scale /= 10;
    }
    return nanosecond;
  }

  // "Z", "z" or a signed "hh:mm", in seconds east of UTC.
  std::int64_t offset() {
    if (refusal_) return 0;
    if (remaining() == 0) {
      refuse(Refusal::kPrematureEnd);
      return 0;
    }
    const std::string_view rest = text_.substr(pos_);
    int sign = 1;
    if (rest[0] == 'Z' || rest[0] == 'z') {
      ++pos_;
      return 0;
    }
    if (rest[0] == '+') {
      ++pos_;
    } else if (rest[0] == '-') {
      sign = -1;
      ++pos_;
    } else if (rest.starts_with(kMinusSign)) {
      sign = -1;
      pos_ += kMinusSign.size();
    } else {
      refuse(Refusal::kInvalidCharacters);
      return 0;
    }
    // Hours up to 99 are read here; the range test below refuses the large ones.
    const int hours = digits(2);
    expect(":");
    const int minutes = digits(2);
    if (refusal_) return 0;
    // "+05:30" gives 19,800, while "+24:00" gives 86,400 and is refused as out of range.
    const int magnitude = hours * 3'600 + minutes * 60;
    if (minutes >= 60 || magnitude >= 86'400) {
      refuse(Refusal::kOutOfRange);
      return 0;
    }
    return sign * magnitude;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Refusal> refusal_;
};

bool fields_in_range(const Fields& f) {
  // Any four-digit year passes, and hour, minute and second cannot be negative because digits
  // reads no sign. Second 60 is let through as a leap second.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 &&
         f.day <= static_cast<int>(internal::days_in_month(f.year, static_cast<unsigned>(f.month))) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 60;
}

}  // namespace

Result<std::int64_t> parse_rfc3339_ns(std::string value) {
  Rfc3339Reader reader(value);
  std::expected<Fields, Refusal> fields = reader.read();
  // Syntax refusals are reported before any field range fault.
  if (!fields) return std::unexpected(Error(std::string(refusal_text(fields.error()))));
  if (!fields_in_range(*fields)) return std::unexpected(Error(std::string(refusal_text(Refusal::kOutOfRange))));
  const Fields& f = *fields;
  // Second 60 (a leap second) lands on the first second of the next minute.
  const std::int64_t days = internal::days_from_civil(
      {f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)});
  const std::int64_t seconds =
      days * internal::kSecondsPerDay + f.hour * 3'600 + f.minute * 60 + f.second - f.offset_seconds;
  // Computed in 128 bits so the multiplication cannot overflow before the range test. int64
  // nanoseconds span about 292 years either side of 1970, so a date far outside that span, such as
  // year 0001, ends as "Invalid date".
  const __int128 ns = static_cast<__int128>(seconds) * internal::kNanosPerSecond + f.nanosecond;
  if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(Error("Invalid date"));
  }
  return static_cast<std::int64_t>(ns);
}

}  // namespace solvantrix::opawasm::builtins::impls::time
