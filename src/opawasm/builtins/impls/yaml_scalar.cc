/*
 * Resolves the text of YAML scalars into null, booleans, integers and floats, with strings as the
 * fallback. resolve_plain tries these in a fixed order (null word, boolean, integer, float,
 * string), so a text that reads as an integer never becomes a float. Integers are summed in
 * 128-bit unsigned arithmetic and then sorted into an unsigned 64-bit, a signed 64-bit or a wide
 * result kept as decimal text. Floats must first pass a syntax check; from_chars then converts
 * them, and an out-of-range result counts as overflow (rejected) or underflow (zero).
 */
#include "opawasm/builtins/impls/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace solvantrix::opawasm::builtins::impls::yaml::internal {
namespace {

using U128 = unsigned __int128;

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, or for a digit at or above the base: '8' in
// base 8 gives 8, which is not below 8, so -1.
int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

bool all_decimal(std::string_view text) {
  for (char c : text) {
    if (!is_decimal(c)) return false;
  }
  return true;
}

// Prepends the lowest digit each round; the do-while makes a magnitude of zero give "0".
std::string to_decimal(U128 magnitude, bool negative) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// Decimal float syntax: an optional "-", digits with an optional fraction
// (the point may end them) or a point followed by digits, then an optional
// exponent.
bool is_float_syntax(std::string_view text) {
  std::size_t i = 0;
  // Reads past the end as '\0', which matches no test, so the scans below stop at the end without
  // bound checks.
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(i) == '-') ++i;
  std::size_t integer_digits = 0;
  while (is_decimal(at(i))) ++i, ++integer_digits;
  std::size_t fraction_digits = 0;
  if (at(i) == '.') {
    ++i;
    while (is_decimal(at(i))) ++i, ++fraction_digits;
  }
  // At least one digit on one side of the point: "1." and ".5" pass, while "", "-" and "." fail.
  if (integer_digits == 0 && fraction_digits == 0) return false;
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    std::size_t exponent_digits = 0;
    while (is_decimal(at(i))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Any text left over, such as a second point or a letter, makes the whole text fail.
  return i == text.size();
}

// The value of a text in decimal float syntax; nothing when it is too large
// to be finite. Values too small for a double read as zero.
std::optional<double> float_value(std::string_view text) {
  double value = 0;
  // The value counts only when from_chars consumes the entire text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  // Any failure other than out of range gives nothing.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tell overflow from underflow by the decimal position of
  // the first significant digit.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    for (char c : exp_text) {
      // Saturates near a billion, so an exponent with many digits cannot overflow long long.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, point);
  // Decimal position of the first significant digit: for "12e400" it is 2 + 400 = 402, which means
  // overflow; for "0.001e-400" it is -400 - 2 = -402, which means underflow.
  long long magnitude = exponent;
  if (const std::size_t nonzero = integer.find_first_not_of('0'); nonzero != std::string_view::npos) {
    magnitude += static_cast<long long>(integer.size() - nonzero);
  } else if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    const std::size_t first = fraction.find_first_not_of('0');
    // An all-zero mantissa is zero whatever its exponent.
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    magnitude -= static_cast<long long>(first);
  }
  // A positive position means the value is too large, so nothing is returned; otherwise it
  // underflowed to a signed zero.
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

}  // namespace

bool is_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> read_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

bool is_zero_padded(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text.size() >= 2 && text.front() == '0' && all_decimal(text);
}

std::optional<Scalar> read_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  U128 magnitude = 0;
  for (char c : text) {
    const int digit = digit_value(c, base);
    if (digit < 0) return std::nullopt;
    // A value that needs more than 128 bits gives nothing, so resolve_plain goes on to try it as a
    // float.
    if (__builtin_mul_overflow(magnitude, static_cast<U128>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<U128>(digit), &magnitude)) {
      return std::nullopt;
    }
  }
  constexpr U128 kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr U128 kI64MinMagnitude = static_cast<U128>(std::numeric_limits<std::int64_t>::max()) + 1;
  constexpr U128 kI128MinMagnitude = static_cast<U128>(1) << 127;
  Scalar out;
  // "-0" comes out as unsigned zero, not signed.
  if (!negative || magnitude == 0) {
    if (magnitude <= kU64Max) {
      out.kind = Scalar::Kind::kUnsigned;
      out.unsigned_value = static_cast<std::uint64_t>(magnitude);
      return out;
    }
    out.kind = Scalar::Kind::kWide;
    out.text = to_decimal(magnitude, false);
    return out;
  }
  // For -9223372036854775808 the magnitude can't be negated in int64, so the minimum is taken
  // directly.
  if (magnitude <= kI64MinMagnitude) {
    out.kind = Scalar::Kind::kSigned;
    out.signed_value = magnitude == kI64MinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return out;
  }
  // Negative values below -2^127 give nothing.
  if (magnitude > kI128MinMagnitude) return std::nullopt;
  out.kind = Scalar::Kind::kWide;
  out.negative = true;
  out.text = to_decimal(magnitude, true);
  return out;
}

std::optional<double> read_float(std::string_view text) {
  // Zero-padded decimals such as "007" or "-01" are refused here too, so resolve_plain reads them
  // as strings.
  if (is_zero_padded(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Only one sign is allowed: "+-1" fails, while "+.inf" reads as infinity.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_float_syntax(text)) return std::nullopt;
  return float_value(text);
}

// An empty text is null, as is each null word.
Scalar resolve_plain(std::string_view text) {
  if (text.empty() || is_null_word(text)) return Scalar::null();
  if (const std::optional<bool> b = read_bool(text)) return Scalar::of_bool(*b);
  if (std::optional<Scalar> integer = read_integer(text)) return std::move(*integer);
  if (const std::optional<double> f = read_float(text)) return Scalar::of_float(*f);
  return Scalar::of_string(std::string(text));
}

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
