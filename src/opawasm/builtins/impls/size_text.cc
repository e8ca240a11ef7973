/*
 * Converts a size text into a byte count using only integer arithmetic. parse_size first peels
 * unit letters off the end to get a multiplier. A one-pass state machine then reads the rest: it
 * keeps up to 64 bits of decimal digits in a mantissa and tracks a power of ten from fraction
 * digits, integer digits past 64 bits, and the exponent. The result is mantissa times multiplier
 * times that power, rounded half up when the power is negative.
 */
#include "opawasm/builtins/impls/size_text.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace solvantrix::opawasm::builtins::impls::units::internal {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();
// Below 10^-38 even the largest mantissa times the largest multiplier
// rounds to zero, and 10^38 is the largest power of ten in 128 bits.
constexpr int kMinNegativeExponent = -38;

// kEmpty means no digit has been read yet. The Overflow states mean the mantissa is full: further
// integer digits only raise the power of ten, and further fraction digits are dropped.
enum class State { kEmpty, kInteger, kIntegerOverflow, kFraction, kFractionOverflow, kExponent, kNegativeExponent };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Clamps instead of wrapping, so a flood of digits cannot turn the sign of the power of ten
// around.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > kMaxI32) return kMaxI32;
  if (sum < kMinI32) return kMinI32;
  return static_cast<std::int32_t>(sum);
}

// mantissa * 10 + digit, or nothing when that leaves 64 bits.
std::optional<std::uint64_t> append_digit(std::uint64_t mantissa, unsigned digit) {
  std::uint64_t shifted = 0;
  if (__builtin_mul_overflow(mantissa, std::uint64_t{10}, &shifted)) return std::nullopt;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(shifted, std::uint64_t{digit}, &sum)) return std::nullopt;
  return sum;
}

// The multiplier of a prefix letter, or 0 when `c` is none.
std::uint64_t prefix_factor(char c, bool binary) {
  int power = 0;
  switch (c) {
    case 'k': case 'K': power = 1; break;
    case 'm': case 'M': power = 2; break;
    case 'g': case 'G': power = 3; break;
    case 't': case 'T': power = 4; break;
    case 'p': case 'P': power = 5; break;
    case 'e': case 'E': power = 6; break;
    default: return 0;
  }
  // At most 1 << 60 for 'E' in binary and 1000^6 = 10^18 in decimal, both within 64 bits.
  if (binary) return std::uint64_t{1} << (10 * power);
  std::uint64_t factor = 1;
  for (int i = 0; i < power; ++i) factor *= 1000;
  return factor;
}

}  // namespace

std::string_view size_error_text(SizeError error) {
  switch (error) {
    case SizeError::kEmpty:
      return "cannot parse integer from empty string";
    case SizeError::kInvalidDigit:
      return "invalid digit found in string";
    case SizeError::kOverflow:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid digit found in string";
}

std::expected<std::uint64_t, SizeError> parse_size(std::string_view text) {
  std::uint64_t multiplier = 1;
  bool binary = false;
  // Suffixes come off in a fixed order: "1KiB" drops B, then i, then K. In "5i" the i is dropped
  // but the multiplier stays 1. A trailing 'e' or 'E' is taken as the exa prefix, so "2e" is 2 *
  // 10^18, not an exponent.
  if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
  if (!text.empty() && (text.back() == 'i' || text.back() == 'I')) {
    text.remove_suffix(1);
    binary = true;
  }
  if (!text.empty()) {
    // A factor of 0 means the last character is not a prefix letter, so it stays for the number.
    if (const std::uint64_t factor = prefix_factor(text.back(), binary); factor != 0) {
      text.remove_suffix(1);
      multiplier = factor;
    }
  }

  State state = State::kEmpty;
  std::uint64_t mantissa = 0;
  std::int32_t fraction_exponent = 0;
  std::int32_t exponent = 0;
  // A digit that no longer fits rounds the kept mantissa; when the mantissa
  // is already at its maximum that rounding cannot be represented, and the
  // value is reported as too large.
  const auto round_up = [&](unsigned digit) -> bool {
    // Only the first dropped digit decides the rounding: 5 to 9 raise the mantissa by one, and
    // later dropped digits no longer round.
    if (digit < 5) return true;
    if (mantissa == kMaxU64) return false;
    ++mantissa;
    return true;
  };
  for (const char c : text) {
    // Separators are skipped in every state, even inside the exponent, so "1_000 000" is 1000000.
    if (c == ' ' || c == '_') continue;
    const bool digit_char = is_digit(c);
    const unsigned digit = digit_char ? static_cast<unsigned>(c - '0') : 0;
    switch (state) {
      case State::kEmpty:
      case State::kInteger:
        if (digit_char) {
          if (const std::optional<std::uint64_t> next = append_digit(mantissa, digit)) {
            mantissa = *next;
            state = State::kInteger;
          } else {
            if (!round_up(digit)) return std::unexpected(SizeError::kOverflow);
            // The dropped integer digit still counts toward magnitude as one more power of ten.
            fraction_exponent = saturating_add(fraction_exponent, 1);
            state = State::kIntegerOverflow;
          }
        } else if (state == State::kInteger && c == '.') {
          state = State::kFraction;
        } else if (state == State::kInteger && (c == 'e' || c == 'E')) {
          state = State::kExponent;
        } else {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
      case State::kIntegerOverflow:
        if (digit_char) {
          fraction_exponent = saturating_add(fraction_exponent, 1);
        } else if (c == '.') {
          state = State::kFractionOverflow;
        } else if (c == 'e' || c == 'E') {
          state = State::kExponent;
        } else {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
      case State::kFraction:
        if (digit_char) {
          if (const std::optional<std::uint64_t> next = append_digit(mantissa, digit)) {
            mantissa = *next;
            // Each kept fraction digit moves the decimal point: "1.25" gives mantissa 125 and
            // power -2.
            fraction_exponent = saturating_add(fraction_exponent, -1);
          } else {
            if (!round_up(digit)) return std::unexpected(SizeError::kOverflow);
            state = State::kFractionOverflow;
          }
        } else if (c == 'e' || c == 'E') {
          state = State::kExponent;
        } else {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
      case State::kFractionOverflow:
        if (c == 'e' || c == 'E') {
          state = State::kExponent;
        } else if (!digit_char) {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
      case State::kExponent:
        if (digit_char) {
          // A positive exponent beyond the 32-bit range is refused outright; negative exponents
          // are handled differently.
          const std::int64_t next = static_cast<std::int64_t>(exponent) * 10 + digit;
          if (next > kMaxI32) return std::unexpected(SizeError::kOverflow);
          exponent = static_cast<std::int32_t>(next);
        } else if (c == '-') {
          // '+' is skipped anywhere in the exponent, while '-' switches to subtracting each later
          // digit from the exponent so far.
          state = State::kNegativeExponent;
        } else if (c != '+') {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
      case State::kNegativeExponent:
        if (digit_char) {
          const std::int64_t next = static_cast<std::int64_t>(exponent) * 10 - digit;
          // A digit that would leave the 32-bit range is not applied, so the exponent keeps its
          // last in-range value.
          if (next >= kMinI32 && next <= kMaxI32) exponent = static_cast<std::int32_t>(next);
        } else {
          return std::unexpected(SizeError::kInvalidDigit);
        }
        break;
    }
  }
  // Reached when only separators were read, or when nothing was left after the suffixes came off,
  // as with "KiB".
  if (state == State::kEmpty) return std::unexpected(SizeError::kEmpty);

  // For "1.5Gi": mantissa 15, power -1, multiplier 2^30.
  const std::int32_t t = saturating_add(exponent, fraction_exponent);
  if (t >= 0) {
    std::uint64_t scale = 1;
    for (std::int32_t i = 0; i < t; ++i) {
      // 10^19 still fits in 64 bits and 10^20 does not, so this loop returns by its 20th step even
      // for a huge t.
      if (__builtin_mul_overflow(scale, std::uint64_t{10}, &scale)) return std::unexpected(SizeError::kOverflow);
    }
    // For "10K": scale is 1, becomes 1000 here, and the value is 10 * 1000 = 10000.
    if (__builtin_mul_overflow(multiplier, scale, &scale)) return std::unexpected(SizeError::kOverflow);
    std::uint64_t value = 0;
    if (__builtin_mul_overflow(mantissa, scale, &value)) return std::unexpected(SizeError::kOverflow);
    return value;
  }
  // Below 10^-38 the result rounds to 0, which also keeps the divisor below 2^128.
  if (t < kMinNegativeExponent) return 0;
  // Adding half the divisor before the floor division rounds halves up. "1.5Gi" gives (15 * 2^30 +
  // 5) / 10 = 1610612736, and "2.5" gives (25 + 5) / 10 = 3.
  unsigned __int128 divisor = 1;
  for (std::int32_t i = 0; i < -t; ++i) divisor *= 10;
  // At most (2^64 - 1) * 2^60 + 10^38 / 2, well inside 128 bits.
  const unsigned __int128 value =
      (static_cast<unsigned __int128>(mantissa) * multiplier + divisor / 2) / divisor;
  // A negative power can still leave more than 64 bits, for example a full mantissa times 2^60
  // divided by 10.
  if (value > kMaxU64) return std::unexpected(SizeError::kOverflow);
  return static_cast<std::uint64_t>(value);
}

}  // namespace solvantrix::opawasm::builtins::impls::units::internal
