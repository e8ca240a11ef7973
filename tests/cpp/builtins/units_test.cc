/*
 * Exercises the units.parse and units.parse_bytes builtins by passing each input text to
 * call_builtin as a single JSON string argument and comparing the rendered outcome with the
 * expected JSON text or "error: " message. The cases pin down decimal and binary suffixes, the
 * lone trailing "m" read as thousandths, the accepted number syntax and its rounding, the three
 * parser error messages, and the unsigned 64-bit bounds. units.parse_bytes is checked for its
 * different "m" reading and for wrapping parser errors under an outer message. The last tests
 * cover arguments that are not strings or are missing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_test_support.h"
#include "common/json_codec.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// One table row; expected must match outcome's rendering exactly, so float results keep forms like
// "0.0" or "1e16".
struct Case {
  std::string text;      // the size text (not yet JSON)
  std::string expected;  // result JSON text, or "error: " + message
};

// Each text is JSON-encoded before the call, so quotes and non-ASCII input such as "é" reach the
// builtin as string contents. The failure note names the builtin and the raw input.
void run_cases(std::string_view name, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin(name, {json::to_text(c.text)})), c.expected) << name << " «" << c.text << "»";
  }
}

// Parser messages shared by the tables below. They appear both prefixed with "error: " here and
// unprefixed in the error chains further down.
constexpr const char* kEmpty = "error: cannot parse integer from empty string";
constexpr const char* kInvalid = "error: invalid digit found in string";
constexpr const char* kOverflow = "error: number too large to fit in target type";

// Decimal prefixes scale by powers of 1000 and "i" forms by powers of 1024, in either case, with
// an optional trailing B and a space allowed before the suffix. For example "1.5Ki" is 1.5 × 1024
// = 1536, and a bare "e" is the exa prefix, so "1e" is 10^18.
TEST(UnitsParse, PrefixesAndSuffixes) {
  run_cases("units.parse", {
                               {"10K", "10000"},
                               {"10k", "10000"},
                               {"10KB", "10000"},
                               {"10kb", "10000"},
                               {"10Ki", "10240"},
                               {"10KiB", "10240"},
                               {"10kib", "10240"},
                               {"10 KiB", "10240"},
                               {"1.5Ki", "1536"},
                               {"1.5K", "1500"},
                               {"10M", "10000000"},
                               {"1G", "1000000000"},
                               {"1Gi", "1073741824"},
                               {"1T", "1000000000000"},
                               {"1P", "1000000000000000"},
                               {"1e", "1000000000000000000"},
                               {"1Ei", "1152921504606846976"},
                               {"10i", "10"},
                               {"10B", "10"},
                               {"10mB", "10000000"},
                           });
}

// Only a final lone lowercase "m" gives a fractional result, rendered as a JSON float, e.g.
// "1500m" is 1500 × 0.001 = 1.5.
TEST(UnitsParse, TrailingLowerCaseMIsThousandths) {
  run_cases("units.parse", {
                               {"10m", "0.01"},
                               {"1500m", "1.5"},
                               // Multiplied by the double nearest 0.001; 9 / 1000 would give 0.009.
                               {"9m", "0.009000000000000001"},
                               // The fraction is rounded before the scaling.
                               {"1.5m", "0.002"},
                               {"0.4m", "0.0"},
                               // The "m" before the last one is mega.
                               {"5mm", "5000.0"},
                               {"1e18m", "1000000000000000.0"},
                               {"1e19m", "1e16"},
                               {"18446744073709551615m", "1.844674407370955e16"},
                               {"m", kEmpty},
                               {"xm", kInvalid},
                           });
}

// Underscores and spaces act as digit separators, and an exponent may precede a suffix ("1e3K" is
// 10^3 × 1000). Fractions round half up after scaling: "2.5" gives 3, "0.49" gives 0, and "1e-3"
// gives 0.
TEST(UnitsParse, NumberSyntax) {
  run_cases("units.parse", {
                               {"1_000", "1000"},
                               {"1 000", "1000"},
                               {" 1000", "1000"},
                               {"1000 ", "1000"},
                               {"1e3", "1000"},
                               {"1E3", "1000"},
                               {"1.5e1", "15"},
                               {"1e3K", "1000000"},
                               {"1.", "1"},
                               {"2.5", "3"},
                               {"0.5", "1"},
                               {"0.49", "0"},
                               {"1e-3", "0"},
                               {"5e-1", "1"},
                               {"1e+2", "100"},
                               {"1e++2", "100"},
                               // Digits after the exponent's "-" count negatively.
                               {"1e2-3", "100000000000000000"},
                               {"1e", "1000000000000000000"},
                               {"1e+", "1"},
                               {"1e-", "1"},
                               {"0", "0"},
                           });
}

// Input that is empty once separators and the suffix are removed reports the empty-string message,
// e.g. "KB" or "_". Signs, tabs, hex and leftover characters report an invalid digit. "1e5e" is
// 10^5 times the exa prefix, which is 10^23 and past 2^64, so it overflows.
TEST(UnitsParse, Failures) {
  run_cases("units.parse", {
                               {"", kEmpty},
                               {" ", kEmpty},
                               {"_", kEmpty},
                               {"B", kEmpty},
                               {"KB", kEmpty},
                               {"Ki", kEmpty},
                               {"10K ", kInvalid},
                               {"\t10", kInvalid},
                               {"10Bi", kInvalid},
                               {"-1", kInvalid},
                               {"+1", kInvalid},
                               {".5", kInvalid},
                               {"1..5", kInvalid},
                               {"0x10", kInvalid},
                               {"1e5x", kInvalid},
                               {"1e1.5", kInvalid},
                               {"1e-1-", kInvalid},
                               {"é", kInvalid},
                               {"1e5e", kOverflow},
                           });
}

// The bound is 2^64 − 1 = 18446744073709551615, so 1e19 fits and 2e19 does not. "15Ei" is 15 ×
// 2^60 = 17293822569102704640, while "16Ei" is exactly 2^64 and fails.
TEST(UnitsParse, SixtyFourBitLimits) {
  run_cases("units.parse", {
                               {"1e19", "10000000000000000000"},
                               {"18446744073709551615", "18446744073709551615"},
                               {"18446744073709551616", kOverflow},
                               {"2e19", kOverflow},
                               {"1e20", kOverflow},
                               {"1e19K", kOverflow},
                               {"16Ei", kOverflow},
                               {"15Ei", "17293822569102704640"},
                               {"0e20", kOverflow},
                               {"1e2147483648", kOverflow},
                               // Digits beyond 64 bits scale the kept mantissa, rounded.
                               {"184467440737095516150e-1", "18446744073709551615"},
                               {"18446744073709551614.6", "18446744073709551615"},
                               {"1844674407370955161.46", "1844674407370955162"},
                               // A rounding increment that no longer fits is reported.
                               {"184467440737095516155", kOverflow},
                               {"18446744073709551615.5", kOverflow},
                               {"1844674407370955161.55", kOverflow},
                               // Exponent digits past 32 bits are dropped, not wrapped.
                               {"1e-99999999999", "0"},
                               {"1e-2147483648", "0"},
                               {"1.5e-38", "0"},
                               {"5e-38", "0"},
                           });
  // Forty zeros after the point then a 1 is far below one half, so the result rounds to 0.
  const std::string tiny = "0." + std::string(40, '0') + "1";
  // Thirty significant zeros cancelled by e-30 must come back to exactly 1, even though the digit
  // string is longer than 64 bits.
  run_cases("units.parse", {{tiny, "0"}, {"1" + std::string(30, '0') + "e-30", "1"}});
  // The 128-bit intermediate takes the largest mantissa times the largest
  // binary multiplier.
  run_cases("units.parse", {{"18446744073709551615e-19Ei", "2126764793255865397"}});
}

// Unlike units.parse, a trailing "m" here is the mega prefix, so "10m" is 10^7 bytes. Every parser
// failure surfaces as the same outer message.
TEST(UnitsParseBytes, ValuesAndWrappedErrors) {
  run_cases("units.parse_bytes", {
                                     {"10m", "10000000"},
                                     {"10K", "10000"},
                                     {"1.5Ki", "1536"},
                                     {"1e19", "10000000000000000000"},
                                     {"m", "error: could not parse value"},
                                     {"", "error: could not parse value"},
                                     {"2e19", "error: could not parse value"},
                                 });
  // Each input is paired with the parser message expected inside the wrapped error.
  const std::vector<std::pair<std::string, std::string>> causes = {
      {"m", "cannot parse integer from empty string"},
      {"x", "invalid digit found in string"},
      {"1e20", "number too large to fit in target type"},
  };
  // The chain lists the outer message first, then the parser's own message as its cause.
  for (const auto& [text, cause] : causes) {
    const Result<std::string> result = call_builtin("units.parse_bytes", {json::to_text(text)});
    // An ASSERT here ends the whole test on the first input that unexpectedly succeeds, since
    // calling error() on a success would be invalid.
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"could not parse value", cause})) << text;
  }
}

// The argument is already a JSON literal here. units.parse adds no outer message, so the chain
// holds only the parser's text.
TEST(Units, ParserMessagesPassUnchanged) {
  const Result<std::string> result = call_builtin("units.parse", {R"("1e20")"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"number too large to fit in target type"});
}

// "10" is a JSON number rather than a string, which fails conversion of the first argument. An
// empty argument list fails earlier with the generic message.
TEST(Units, NonStringArgumentsFailInTheAdapter) {
  for (const std::string name : {"units.parse", "units.parse_bytes"}) {
    EXPECT_EQ(outcome(call_builtin(name, {"10"})), "error: failed to convert first argument") << name;
    EXPECT_EQ(outcome(call_builtin(name, {})), "error: invalid arguments") << name;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
