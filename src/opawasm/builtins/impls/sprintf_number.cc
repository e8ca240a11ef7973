#include "opawasm/builtins/impls/sprintf_number.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace solvantrix::opawasm::builtins::impls::internal {
namespace {

// 10^19 is the largest power of ten below 2^64: fraction digits past it are
// written as zeros.
constexpr std::int64_t kMaxExactFractionDigits = 19;

// 10^k correctly rounded; 0 below and infinity above the double range.
double power_of_ten(std::int64_t k) {
  constexpr std::int64_t kRange = 400;
  static const std::array<double, 2 * kRange + 1> kTable = [] {
    std::array<double, 2 * kRange + 1> table{};
    for (std::int64_t e = -kRange; e <= kRange; ++e) {
      const std::string text = "1e" + std::to_string(e);
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      (void)end;
      if (error == std::errc::result_out_of_range) value = e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      table[static_cast<std::size_t>(e + kRange)] = value;
    }
    return table;
  }();
  if (k < -kRange) return 0.0;
  if (k > kRange) return std::numeric_limits<double>::infinity();
  return kTable[static_cast<std::size_t>(k + kRange)];
}

// Negative and NaN give 0, too large gives the maximum.
std::uint64_t saturate_u64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// floor(log10(x)) for finite x > 0 as the logarithm gives it, saturated to
// 32 bits; 0 for zero.
std::int64_t logarithm_exponent(double x) {
  if (x == 0) return 0;
  return static_cast<std::int64_t>(std::clamp(std::floor(std::log10(x)),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// floor(log10(x)) for finite x > 0, 0 for zero. The logarithm can round up
// just below a power of ten, which would leave a leading digit of 0, so the
// result is checked against the powers of ten that the digits are later
// scaled by.
std::int64_t decimal_exponent(double x) {
  if (x == 0) return 0;
  std::int64_t exponent = logarithm_exponent(x);
  while (x < power_of_ten(exponent)) --exponent;
  while (x >= power_of_ten(exponent + 1)) ++exponent;
  return exponent;
}

// x / 10^exponent. Below 1e-307 the power itself would be subnormal or zero,
// so the division goes through a scaled copy of x.
double scale_to_unit(double x, std::int64_t exponent) {
  constexpr std::int64_t kShift = 32;
  if (exponent >= -307) return x / power_of_ten(exponent);
  return (x * power_of_ten(kShift)) / power_of_ten(exponent + kShift);
}

// An integral, finite, non-negative double in plain decimal: its shortest
// round-trip digits, then zeros up to the units place.
std::string decimal(double whole) {
  if (whole == 0) return "0";
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), whole,
                                          std::chars_format::scientific);
  (void)error;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  const char* first = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
  (void)std::from_chars(first, exponent_text.data() + exponent_text.size(), exponent);
  const auto places = static_cast<std::size_t>(exponent) + 1;
  if (places > digits.size()) digits.append(places - digits.size(), '0');
  return digits;
}

// The `count` lowest decimal digits of `value`, most significant first.
void append_low_digits(std::string& out, std::uint64_t value, std::int64_t count) {
  std::string digits(static_cast<std::size_t>(count), '0');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    *it = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += digits;
}

// Whether fraction digits past the exact ones are written. The compact
// form strips trailing zeros anyway, so it never asks for them.
enum class ZeroTail { kWrite, kOmit };

// `whole`, ".", `fraction` as `exact` digits, then zeros up to `digits`.
std::string join_fraction(double whole, std::uint64_t fraction, std::int64_t exact, std::int64_t digits,
                          ZeroTail tail) {
  std::string out = decimal(whole);
  out += '.';
  append_low_digits(out, fraction, exact);
  if (tail == ZeroTail::kWrite) out.append(static_cast<std::size_t>(digits - exact), '0');
  return out;
}

std::optional<std::string> fixed_form(double x, std::int64_t digits, ZeroTail tail, FillBudget& budget) {
  if (digits <= 0) return decimal(std::round(x));
  const std::int64_t exact = std::min(digits, kMaxExactFractionDigits);
  if (tail == ZeroTail::kWrite && !budget.take(digits - exact)) return std::nullopt;
  double whole = std::trunc(x);
  const double scale = power_of_ten(exact);
  std::uint64_t fraction = saturate_u64(std::round((x - whole) * scale));
  const std::uint64_t scale_units = saturate_u64(scale);
  if (fraction >= scale_units) {
    whole += 1;
    fraction -= scale_units;
  }
  return join_fraction(whole, fraction, exact, digits, tail);
}

struct Scientific {
  std::string mantissa;
  std::int64_t exponent = 0;
};

std::optional<Scientific> scientific_form(double x, std::int64_t digits, ZeroTail tail, FillBudget& budget) {
  std::int64_t exponent = decimal_exponent(x);
  double unit = scale_to_unit(x, exponent);
  if (unit >= 10) {
    // Just below a power of ten the quotient can round up to 10. The value is
    // then taken in the next decade, where the logarithm puts it, just below
    // 1: rounding carries it to a leading 1 (unless more digits are asked
    // for than the quotient holds, see below).
    exponent += 1;
    unit = scale_to_unit(x, exponent);
  }
  if (digits <= 0) {
    // Rounding a leading 9.5 or more carries into the next decade: the lone
    // digit is then 1, never 10.
    double digit = std::round(unit);
    if (digit >= 10) {
      exponent += 1;
      digit = std::round(unit / 10);
    }
    return Scientific{decimal(digit), exponent};
  }
  const std::int64_t exact = std::min(digits, kMaxExactFractionDigits);
  if (tail == ZeroTail::kWrite && !budget.take(digits - exact)) return std::nullopt;
  double scale = power_of_ten(exact);
  double whole = std::trunc(unit);
  std::uint64_t fraction = saturate_u64(std::round((unit - whole) * scale));
  std::uint64_t scale_units = saturate_u64(scale);
  // A carry out of the fraction can make the leading digit 10; the value is
  // then rescaled one decade up. Each rescale shrinks `scale`, so the loop ends.
  while (scale_units > 0 && fraction >= scale_units) {
    whole += 1;
    fraction -= scale_units;
    if (whole >= 10) {
      exponent += 1;
      scale /= 10;
      unit /= 10;
      whole = std::trunc(unit);
      fraction = saturate_u64(std::round((unit - whole) * scale));
      scale_units = saturate_u64(scale);
    }
  }
  if (whole == 0 && x != 0) {
    // No carry reached the units: the digits asked for go past the
    // quotient's precision. The largest mantissa below 10, a decade down,
    // stands for the value instead of a leading zero.
    exponent -= 1;
    unit = std::nextafter(10.0, 0.0);
    whole = std::trunc(unit);
    fraction = saturate_u64(std::round((unit - whole) * scale));
  }
  return Scientific{join_fraction(whole, fraction, exact, digits, tail), exponent};
}

std::string exponent_suffix(char letter, std::int64_t exponent) {
  std::string out(1, letter);
  out += exponent < 0 ? '-' : '+';
  const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
  if (magnitude.size() < 2) out += '0';
  out += magnitude;
  return out;
}

void strip_trailing_zeros(std::string& number) {
  number.erase(number.find_last_not_of('0') + 1);
}

std::optional<std::string> compact_form(double x, std::int64_t precision, char letter, FillBudget& budget) {
  const std::int64_t significant = std::max<std::int64_t>(precision, 1);
  // Round to the significant digits first: that can move x into the next
  // decade, which decides between the two forms. Rounding divides by an
  // inexact power of ten and can land an ulp below 10^k; the logarithm
  // rounds that up to k, which keeps such a value in the decade it was
  // rounded into.
  const double scale = power_of_ten(significant - 1 - logarithm_exponent(x));
  const double scaled = x * scale;
  if (std::isfinite(scaled) && scale > 0) {
    const double rounded = std::round(scaled) / scale;
    if (std::isfinite(rounded)) x = rounded;
  }
  const std::int64_t exponent = logarithm_exponent(x);
  if (exponent < -4 || exponent >= significant) {
    std::optional<Scientific> number = scientific_form(x, significant - 1, ZeroTail::kOmit, budget);
    if (!number) return std::nullopt;
    if (significant - 1 > 0) strip_trailing_zeros(number->mantissa);
    return number->mantissa + exponent_suffix(letter, number->exponent);
  }
  const std::int64_t digits = significant - 1 - exponent;
  std::optional<std::string> number = fixed_form(x, digits, ZeroTail::kOmit, budget);
  if (number && digits > 0) strip_trailing_zeros(*number);
  return number;
}

// Places `prefix` and `body` in a field of `width` characters.
std::optional<std::string> fill(std::string_view prefix, std::string_view body, const NumberStyle& style,
                                FillBudget& budget) {
  const auto length = static_cast<std::int64_t>(prefix.size() + body.size());
  const std::int64_t padding = std::max<std::int64_t>(style.width - length, 0);
  if (!budget.take(padding)) return std::nullopt;
  const auto count = static_cast<std::size_t>(padding);
  std::string out;
  out.reserve(static_cast<std::size_t>(length) + count);
  if (style.flags.left_adjust) {
    out.append(prefix).append(body).append(count, ' ');
  } else if (style.flags.zero_pad) {
    out.append(prefix).append(count, '0').append(body);
  } else {
    out.append(count, ' ').append(prefix).append(body);
  }
  return out;
}

}  // namespace

bool FillBudget::take(std::int64_t count) {
  if (count <= 0) return true;
  if (static_cast<std::uint64_t>(count) > kLimit - used_) return false;
  used_ += static_cast<std::size_t>(count);
  return true;
}

std::optional<std::string> write_unsigned(std::uint64_t value, Conversion conversion, const NumberStyle& style,
                                          FillBudget& budget) {
  std::uint64_t base = 10;
  std::string_view alphabet = "0123456789abcdef";
  std::string_view prefix;
  switch (conversion) {
    case Conversion::kDecimal:
      break;
    case Conversion::kOctal:
      base = 8;
      prefix = "0";
      break;
    case Conversion::kHexLower:
    case Conversion::kPointer:
      base = 16;
      prefix = "0x";
      break;
    case Conversion::kHexUpper:
      base = 16;
      alphabet = "0123456789ABCDEF";
      prefix = "0X";
      break;
    default:
      return std::nullopt;
  }
  if (!style.flags.alternate && conversion != Conversion::kPointer) prefix = {};
  std::string digits;
  do {
    digits.insert(digits.begin(), alphabet[value % base]);
    value /= base;
  } while (value != 0);
  return fill(prefix, digits, style, budget);
}

std::optional<std::string> write_signed(std::int64_t value, Conversion conversion, const NumberStyle& style,
                                        FillBudget& budget) {
  if (value >= 0 || conversion != Conversion::kDecimal) {
    // Conversion to unsigned keeps the two's-complement bits.
    return write_unsigned(static_cast<std::uint64_t>(value), conversion, style, budget);
  }
  const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(value);
  NumberStyle narrower = style;
  narrower.width = std::max<std::int64_t>(style.width, 0) - 1;
  std::optional<std::string> text = write_unsigned(magnitude, conversion, narrower, budget);
  if (!text) return std::nullopt;
  text->insert(text->find_first_not_of(' '), 1, '-');
  return text;
}

std::optional<std::string> write_floating(double value, Conversion conversion, const NumberStyle& style,
                                          FillBudget& budget) {
  if (!std::isfinite(value)) return std::nullopt;
  std::string_view sign;
  if (std::signbit(value)) {
    sign = "-";
  } else if (style.flags.space_sign) {
    sign = " ";
  } else if (style.flags.plus_sign) {
    sign = "+";
  }
  const double x = std::fabs(value);
  const std::int64_t precision = std::max<std::int64_t>(style.precision, 0);
  std::optional<std::string> number;
  switch (conversion) {
    case Conversion::kFixed:
      number = fixed_form(x, precision, ZeroTail::kWrite, budget);
      break;
    case Conversion::kScientificLower:
    case Conversion::kScientificUpper: {
      std::optional<Scientific> scientific = scientific_form(x, precision, ZeroTail::kWrite, budget);
      if (scientific) {
        const char letter = conversion == Conversion::kScientificLower ? 'e' : 'E';
        number = scientific->mantissa + exponent_suffix(letter, scientific->exponent);
      }
      break;
    }
    case Conversion::kCompactLower:
      number = compact_form(x, precision, 'e', budget);
      break;
    case Conversion::kCompactUpper:
      number = compact_form(x, precision, 'E', budget);
      break;
    default:
      return std::nullopt;
  }
  if (!number) return std::nullopt;
  return fill(sign, *number, style, budget);
}

}  // namespace solvantrix::opawasm::builtins::impls::internal
