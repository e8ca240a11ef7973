/*
 * Formats doubles as text in two styles. Both start from the shortest round-trip digits that
 * std::to_chars gives in scientific form, split into a sign, a digit string and a decimal-point
 * position. Each formatter then places the decimal point differently.
 */
#include "common/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace solvantrix::json {
namespace {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, at least one digit
  int exponent = 0;    // value = 0.digits * 10^exponent, i.e. the decimal point sits after `exponent` digits
};

ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  char buffer[64];
  // With no precision argument, std::to_chars writes the shortest digits that read back to the
  // same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // atoi accepts the signed exponent text, such as "+03" or "-07".
  const int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exponent = exp10 + 1;
  return out;
}

}  // namespace

// For example, 0.001 has digits "1" and kk = -2, which gives "0." + "00" + "1". 1.5e-7 has kk =
// -6, below the plain range, which gives "1.5e-7". 1e16 has kk = 17, above 16, which gives "1e16".
std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDigits d = shortest_digits(value);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent;        // position of the decimal point
  const int k = kk - length;        // trailing zeros to append
  std::string out = d.negative ? "-" : "";
  // Whole numbers up to 16 digits before the point are written with padding zeros; 1000 gives
  // "1000.0".
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // kk - 1 turns the 0.d form into d.ddd form: 1.5e-7 has kk = -6, so the exponent printed is
    // -7.
    out += std::to_string(kk - 1);
  }
  return out;
}

// For example, 1.5e-7 has kk = -6 and gives "0." followed by six zeros and "15". 1e16 has kk = 17
// and length 1 and gives "1" followed by sixteen zeros and ".0".
std::string format_display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDigits d = shortest_digits(value);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  std::string out = d.negative ? "-" : "";
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace solvantrix::json
