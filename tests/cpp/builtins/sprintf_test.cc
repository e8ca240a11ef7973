/*
 * Tests the sprintf builtin with tables of format texts, JSON value arrays and expected results.
 * The tables are grouped by integer, fixed, scientific and compact conversions, strings and
 * percent, star width and precision, malformed formats, and the bound on generated fill. run_cases
 * quotes each format as a JSON string and compares the outcome with the quoted expected text, or
 * with the expectation unchanged when it is already an error outcome. Later tests check which
 * error wins for values that cannot be formatted, adapter errors for wrong argument types, and two
 * builtins that accept their arguments but report not implemented.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builtin_test_support.h"
#include "common/json_writer.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// Malformed formats and values of the wrong kind both produce this single outcome, so the tables
// show which inputs fail but not which rule refused them.
constexpr std::string_view kPrintfFailure = "error: failed to call printf";

// Quotes text as a JSON string, both for format arguments and for expected results.
std::string json_string(std::string_view text) {
  std::string out;
  ::solvantrix::json::append_quoted(out, text);
  return out;
}

struct Case {
  std::string format;  // the text, quoted as a JSON string when called
  std::string values;  // JSON array text
  std::string result;  // the formatted text, or an "error: " outcome
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // An expectation starting with "error: " is compared as it is. Any other expectation is
    // formatted text, which the builtin returns as a JSON string, so it is quoted first. A
    // formatted result that itself began with "error: " could therefore not be written in these
    // tables.
    const std::string expected = c.result.starts_with("error: ") ? c.result : json_string(c.result);
    EXPECT_EQ(outcome(call_builtin("sprintf", {json_string(c.format), c.values})), expected)
        << "format " << json_string(c.format) << " values " << c.values;
  }
}

// A std::string copy is needed because Case::result is a std::string, and std::string's
// constructor from string_view is explicit, so kPrintfFailure cannot initialize that field
// directly.
const std::string kFail(kPrintfFailure);

TEST(Sprintf, Integers) {
  // Zero padding goes after the sign and is dropped under '-'. '+' and ' ' add nothing to positive
  // integers, and %u prints a negative value with its sign. In hex and octal a negative value
  // shows its 64-bit two's complement, so %X of -1 is sixteen F digits. '#' adds 0x or 0X even to
  // zero, and %p prints like %#x. Precision does not pad integers. Values must be JSON integers
  // within 64-bit range, so 3.0, 1e2 and a number one past 2^64-1 fail.
  run_cases({
      {"%d items", "[3]", "3 items"},
      {"%5d", "[-42]", "  -42"},
      {"%05d", "[-42]", "-0042"},
      {"%-5d|", "[-42]", "-42  |"},
      {"%-05d|", "[-7]", "-7   |"},  // left adjustment wins over zeros
      {"%-05d|", "[7]", "7    |"},
      {"%+d", "[5]", "5"},  // unsigned: never a sign
      {"% d", "[5]", "5"},
      {"%+d", "[-5]", "-5"},
      {"%i %u", "[1, 2]", "1 2"},
      {"%u", "[-3]", "-3"},
      {"%x", "[255]", "ff"},
      {"%X", "[255]", "FF"},
      {"%#X", "[255]", "0XFF"},
      {"%#06x", "[255]", "0x00ff"},
      {"%#8x", "[255]", "    0xff"},
      {"%#-8x|", "[255]", "0xff    |"},
      {"%p", "[255]", "0xff"},
      {"%p", "[0]", "0x0"},
      {"%#x", "[0]", "0x0"},
      {"%X", "[-1]", "FFFFFFFFFFFFFFFF"},
      {"%x", "[-9223372036854775808]", "8000000000000000"},
      {"%#o", "[-1]", "01777777777777777777777"},
      {"%o", "[8]", "10"},
      {"%#o", "[8]", "010"},
      {"%#o", "[0]", "00"},
      {"%.3d", "[5]", "5"},
      {"%d", "[0]", "0"},
      {"%d", "[-9223372036854775808]", "-9223372036854775808"},
      {"%d", "[18446744073709551615]", "18446744073709551615"},
      {"%25d", "[-9223372036854775808]", "     -9223372036854775808"},
      {"%d", "[18446744073709551616]", kFail},  // beyond 64 bits: floating
      {"%d", "[3.0]", kFail},
      {"%d", "[1e2]", kFail},
      {"%d", "[-0]", kFail},  // -0 is the double -0.0
      {"%d", "[\"5\"]", kFail},
  });
}

TEST(Sprintf, FixedNotation) {
  // %f needs a floating value: the integer 3 fails, while 3.0 and -0 print. "%.f" rounds to a
  // whole number with ties away from zero, yet an explicit precision of 0, written "0" or "05",
  // fails. Zero padding follows the sign: "%08.3f" of -3.14159 is "-003.142", eight characters.
  // Large values print every integer digit, so 1.2345678901234568e20 shows its seventeen
  // significant digits followed by four zeros. 'L' is accepted.
  run_cases({
      {"%f", "[3]", kFail},
      {"%f", "[3.0]", "3.000000"},
      {"%F", "[1.5]", "1.500000"},
      {"%f", "[-0.0]", "-0.000000"},
      {"%f", "[-0]", "-0.000000"},
      {"%f", "[0.0]", "0.000000"},
      {"%.2f", "[0.125]", "0.13"},   // half away from zero
      {"%.2f", "[2.675]", "2.67"},   // rounds the double product, 67.4999...
      {"%.3f", "[0.9996]", "1.000"},  // carry into the integer part
      {"%8.3f", "[-3.14159]", "  -3.142"},
      {"%08.3f", "[-3.14159]", "-003.142"},
      {"%+08.2f", "[3.14159]", "+0003.14"},
      {"%-8.2f|", "[1.5]", "1.50    |"},
      {"%+.1f", "[2.5]", "+2.5"},
      {"% +.1f", "[2.5]", " 2.5"},  // the space flag wins
      {"% .1f", "[-2.5]", "-2.5"},
      {"%#.1f", "[2.5]", "2.5"},
      {"%.f", "[2.5]", "3"},
      {"%.f", "[0.5]", "1"},
      {"%.0f", "[1.5]", kFail},
      {"%5.0f", "[1.5]", kFail},
      {"%.05f", "[1.5]", kFail},
      {"%f", "[1e22]", "10000000000000000000000.000000"},
      {"%.1f", "[1.2345678901234568e20]", "123456789012345680000.0"},
      {"%.f", "[1e300]", "1" + std::string(300, '0')},
      {"%f", "[5e-324]", "0.000000"},
      {"%Lf", "[1.5]", "1.500000"},
      // Past 19 digits the fraction goes on with zeros.
      {"%.25f", "[0.5]", "0.5000000000000000000000000"},
      {"%.19f", "[0.5]", "0.5000000000000000000"},
  });
}

TEST(Sprintf, ScientificNotation) {
  // Exponents carry a sign and at least two digits, three once past 99, down to the subnormal
  // 5e-324. Zero padding follows the sign: "%012.3e" of -1234.25 fills the ten characters
  // "-1.234e+03" to twelve. A leading digit that rounds up to 10 moves the value to the next
  // exponent, so 9.96 with one fraction digit prints "1.0e+01".
  run_cases({
      {"%e", "[12345.678]", "1.234568e+04"},
      {"%E", "[12345.678]", "1.234568E+04"},
      {"%.2E", "[0.000123]", "1.23E-04"},
      {"%.1e", "[9.96]", "1.0e+01"},  // carry into the next decade
      {"%.3e", "[9.9996]", "1.000e+01"},
      {"%e", "[1.0]", "1.000000e+00"},
      {"%e", "[0.0]", "0.000000e+00"},
      {"%e", "[-0.0]", "-0.000000e+00"},
      {"%12.3e", "[-1234.25]", "  -1.234e+03"},
      {"%012.3e", "[-1234.25]", "-001.234e+03"},
      {"%e", "[1e100]", "1.000000e+100"},
      {"%e", "[1.7976931348623157e308]", "1.797693e+308"},
      {"%e", "[2.2250738585072014e-308]", "2.225074e-308"},
      {"%e", "[5e-324]", "4.940656e-324"},  // subnormal
      {"%.e", "[2.5]", "3e+00"},
      // Without fraction digits a rounded 10 is one digit of the next decade.
      {"%.e", "[999999999.9999999]", "1e+09"},
      {"%.e", "[99.99999999999999]", "1e+02"},
      {"%.E", "[0.09999999999999999]", "1E-01"},
      {"%.e", "[9.6]", "1e+01"},
      {"%.e", "[9.4]", "9e+00"},
      // Dividing by the inexact 1e-11 gives 10: the value belongs to the next decade.
      {"%.1e", "[9.999999999999999e-11]", "1.0e-10"},
      {"%.20e", "[1.0]", "1.00000000000000000000e+00"},
  });
}

TEST(Sprintf, CompactNotation) {
  // The fixed form is used while the decimal exponent after rounding runs from -4 up to one below
  // the precision, which is 6 by default; otherwise the exponent form is used. So 123456.0 stays
  // fixed, 1000000.0 does not, and 999999.5 rounds to 1000000 and switches. Trailing fraction
  // zeros are removed, though 2.0, 100.0 and 1000000.0 keep a bare point. Precision 0 acts like 1,
  // and an integer value fails.
  run_cases({
      {"%g", "[2.5]", "2.5"},
      {"%g", "[2.0]", "2."},
      {"%g", "[100.0]", "100."},
      {"%g", "[100000.0]", "100000"},
      {"%g", "[123456.0]", "123456"},
      {"%g", "[1000000.0]", "1.e+06"},
      {"%g", "[999999.5]", "1.e+06"},  // rounding moves it to the next decade
      {"%g", "[0.0001]", "0.0001"},
      {"%g", "[0.00001]", "1.e-05"},
      {"%G", "[0.00001]", "1.E-05"},
      {"%g", "[123456789.0]", "1.23457e+08"},
      {"%G", "[123456789.0]", "1.23457E+08"},
      {"%.3g", "[1234.5]", "1.23e+03"},
      {"%.3g", "[0.0001234]", "0.000123"},
      {"%.g", "[2.5]", "3"},
      {"%.1g", "[0.25]", "0.3"},
      {"%.1g", "[1200000000.0]", "1e+09"},
      {"%.g", "[9.6]", "1e+01"},
      {"%.2g", "[99.96]", "1.e+02"},
      {"%.9g", "[999999999.9999999]", "1.e+09"},
      {"%.16g", "[1e-10]", "1.e-10"},
      {"%g", "[-0.5]", "-0.5"},
      {"%g", "[0.0]", "0."},
      {"%g", "[1e300]", "1.e+300"},
      {"%g", "[5e-324]", "4.94066e-324"},
      {"%.g", "[1.7976931348623157e308]", "2e+308"},
      {"%.30g", "[0.1]", "0.1"},
      {"%.2147483647g", "[1.5]", "1.5"},  // the zeros it would strip are never written
      {"%10g|", "[2.5]", "       2.5|"},
      {"%g", "[100]", kFail},
  });
}

TEST(Sprintf, TextsAndPercent) {
  // Width and precision leave %s output unchanged, %S acts as %s, and %c and %C fail whatever the
  // value. A '%' conversion prints one '%' whatever flags and width it carries. "%*%" consumes no
  // value, so with [5] one value is left over and the call fails, like any other left-over value.
  run_cases({
      {"%s", "[\"abc\"]", "abc"},
      {"%S", "[\"abc\"]", "abc"},
      {"%10s|", "[\"abc\"]", "abc|"},
      {"%-10s|", "[\"abc\"]", "abc|"},
      {"%.1s", "[\"abc\"]", "abc"},
      {"%s", "[\"100%\"]", "100%"},
      {"%s and %s", "[\"\u00fc\", \"\u4e2d\"]", "\u00fc and \u4e2d"},
      {"\u00fc %d", "[1]", "\u00fc 1"},
      {"%s", "[\"\"]", ""},
      {"%s", "[5]", kFail},
      {"%s", "[1.5]", kFail},
      {"%c", "[65]", kFail},
      {"%C", "[\"A\"]", kFail},
      {"%c", "[]", kFail},
      {"%d%%", "[50]", "50%"},
      {"%5%", "[]", "%"},
      {"%-+ #05%", "[]", "%"},
      {"%*%", "[]", "%"},  // "*" takes no value here
      {"%*%", "[5]", kFail},
      {"%%%d", "[1]", "%1"},
      {"plain", "[]", "plain"},
      {"", "[]", ""},
  });
}

TEST(Sprintf, WidthAndPrecisionFromValues) {
  // Each '*' takes the next value, width before precision, and the converted value follows them.
  // For example, "%*.*f" with [8, 2, 3.14159] prints 3.14 in eight columns. Star values must be
  // integers in 32-bit signed range. 2147483647 is in range but fails on the fill bound tested
  // below.
  run_cases({
      {"%*d", "[5, 42]", "   42"},
      {"%-*d|", "[5, 42]", "42   |"},
      {"%.*f", "[2, 3.14159]", "3.14"},
      {"%*.*f|", "[8, 2, 3.14159]", "    3.14|"},
      {"%*d", "[-5, 42]", "42"},  // negative width counts as 0
      {"%.*f", "[-1, 2.5]", "3"},  // negative precision counts as 0
      {"%.*d", "[3, 5]", "5"},
      {"%*s|", "[5, \"ab\"]", "ab|"},
      {"%*d", "[2147483647, 1]", kFail},
      {"%*d", "[-2147483648, 1]", "1"},
      {"%*d", "[2147483648, 1]", kFail},
      {"%*d", "[-2147483649, 1]", kFail},
      {"%*d", "[1.5, 42]", kFail},
      {"%*d", "[\"5\", 42]", kFail},
      {"%*d", "[5]", kFail},
  });
}

TEST(Sprintf, MalformedFormatsAndValueCounts) {
  // Single length modifiers and the doubled "ll" and "hh" are accepted and ignored, while the
  // mixed "lh" fails. Unknown conversions, a lone or trailing '%', and a width with no conversion
  // all fail. Conversions and values must match in number both ways, an empty format included, and
  // a width or precision of 2^31 fails.
  run_cases({
      {"%lld", "[7]", "7"},
      {"%hhd %hd %ld %qd %jd %zd %Zd %td", "[1, 2, 3, 4, 5, 6, 7, 8]", "1 2 3 4 5 6 7 8"},
      {"%lhd", "[7]", kFail},
      {"%v", "[1]", kFail},
      {"%q", "[1]", kFail},
      {"%", "[]", kFail},
      {"abc%", "[]", kFail},
      {"%5", "[1]", kFail},
      {"%d %d", "[1]", kFail},
      {"%d", "[1, 2]", kFail},
      {"", "[1]", kFail},
      {"%d", "[]", kFail},
      {"%2147483648d", "[1]", kFail},
      {"%.2147483648f", "[1.5]", kFail},
  });
}

// Widths and precisions reach 2^31-1; fill beyond one mebibyte per call fails
// instead of allocating it.
TEST(Sprintf, BoundsGeneratedFill) {
  // One field of width 600000 passes below, yet two in one call fail together, so the bound counts
  // all fill generated by the call. "%*d" reaches the bound through a value.
  run_cases({
      {"%2147483647d", "[1]", kFail},
      {"%.2147483647f", "[1.5]", kFail},
      {"%.2147483647e", "[1.5]", kFail},
      {"%*d", "[2000000, 1]", kFail},
      {"%600000d%600000d", "[1, 2]", kFail},
  });
  // 599999 spaces plus the digit make the field 600000 wide, which is under the bound, and the
  // literal '|' follows it.
  Result<std::string> wide = call_builtin("sprintf", {json_string("%600000d|"), "[1]"});
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(*wide, json_string(std::string(599999, ' ') + "1|"));
}

// Just below a power of ten the logarithm, or the division by the power,
// rounds up; the leading digit must still be 1 to 9.
TEST(Sprintf, ScientificLeadingDigitIsNeverZero) {
  for (const std::string value :
       {"9.999999999999997e22", "9.999999999999999e-5", "9.999999999999998e15", "9.999999999999999e-11"}) {
    // Each value becomes a one-element JSON array. The outcome is a JSON string, so the checked
    // prefix starts with a quote, then the 9 and fourteen fraction nines.
    Result<std::string> text = call_builtin("sprintf", {json_string("%.17e"), "[" + value + "]"});
    ASSERT_TRUE(text) << value;
    EXPECT_TRUE(text->starts_with("\"9.99999999999999")) << value << " gave " << *text;
  }
}

TEST(Sprintf, UnformattableValuesWinOverFormatErrors) {
  // "%v" would fail on its own, yet each case reports a value that cannot be formatted. The
  // reported value is the first such one in order: [1, null, true] blames null, and [false, null]
  // blames the boolean.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, null, true]", "error: can't format null"},
      {"[true]", "error: can't format a boolean"},
      {"[false, null]", "error: can't format a boolean"},
      {"[1, [2]]", "error: can't format array"},
      {"[{}]", "error: can't format object"},
      {"[null]", "error: can't format null"},
  };
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(outcome(call_builtin("sprintf", {json_string("%v"), values})), expected) << values;
  }
}

TEST(Sprintf, WrongArgumentTypesFailInTheAdapter) {
  // These messages come from the adapter and are checked through message() without the outcome
  // prefix. The cases are a non-string format, values that are not an array, and a call with only
  // the format.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"5", "[]"}, "failed to convert first argument"},
      {{json_string("%d"), "5"}, "failed to convert second argument"},
      {{json_string("%d"), "{\"a\": 1}"}, "failed to convert second argument"},
      {{json_string("%d")}, "invalid arguments"},
  };
  for (const auto& [args, message] : cases) {
    Result<std::string> result = call_builtin("sprintf", args);
    ASSERT_FALSE(result) << args[0];
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(UnimplementedFormatting, FailAfterTheAdapterAcceptsTheArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
  // Correctly typed arguments reach the builtin and get "not implemented", while a wrong type or
  // argument count still yields the adapter's message, so arguments are decoded before the builtin
  // body runs.
  const std::vector<Case> cases = {
      {"indexof_n", {json_string("abcabc"), json_string("b")}, "error: not implemented"},
      {"indexof_n", {"1", json_string("b")}, "error: failed to convert first argument"},
      {"indexof_n", {json_string("a")}, "error: invalid arguments"},
      {"trace", {json_string("note")}, "error: not implemented"},
      {"trace", {"{}"}, "error: failed to convert first argument"},
      {"trace", {json_string("a"), json_string("b")}, "error: invalid arguments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin(c.name, c.args)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
