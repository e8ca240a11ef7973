/*
 * Checks the semver.is_valid and semver.compare builtins by passing version texts as JSON string
 * arguments to call_builtin and comparing the outcome text. Validity cases cover the three numbers
 * up to the 64-bit unsigned limit, leading zeros, and the segment rules of the pre-release and
 * build parts. Comparison cases pin single pairs and then every pair in ordered chains. Error
 * cases pin the exact message of the first parse failure and how the offending character is quoted
 * in it. Non-string arguments are expected to fail in the argument adapter before any parsing.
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

// The JSON string argument for a version text.
std::string arg(std::string_view text) {
  // Quoting through the JSON writer lets the cases below that contain quotes, backslashes, control
  // characters or a NUL byte still travel as one string argument.
  std::string out;
  ::solvantrix::json::append_quoted(out, text);
  return out;
}

TEST(SemverIsValid, AcceptsOnlyWholeVersions) {
  // Each pair is a version text and whether it should be valid. 18446744073709551615, the largest
  // 64-bit unsigned value, is accepted in any of the three positions, and one more is refused.
  // Leading zeros are refused in the three numbers and in numeric pre-release identifiers. "0a"
  // and "-" contain a non-digit, so they may start with anything, and build metadata allows "01".
  // Segments must be non-empty, '_' and non-ASCII letters are refused, and only one '+' may
  // appear.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-alpha.1+build.007", true},
      {"1.2.3-0", true},
      {"1.2.3+01", true},
      {"1.2.3-x-y.0a.-", true},
      {"1.2.3-rc.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"0.0.18446744073709551615", true},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"=1.2.3", false},
      {"1.2", false},
      {"1.2.", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-alpha_1", false},
      {"18446744073709551616.0.0", false},
      {"", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-+b", false},
      {"1.2.3+a+b", false},
      {"1.2.3-A.B", true},
      {"1.2.3-\u00e9", false},
  };
  for (const auto& [version, valid] : cases) {
    EXPECT_EQ(outcome(call_builtin("semver.is_valid", {arg(version)})), valid ? "true" : "false") << version;
  }
}

TEST(SemverIsValid, NonStringArgumentFailsInTheAdapter) {
  // A JSON number, null, an array holding a valid version and a boolean are all rejected with the
  // adapter's message, which names the argument position. The builtin therefore never sees a
  // non-string.
  for (const std::string bad : {"123", "null", "[\"1.2.3\"]", "true"}) {
    Result<std::string> result = call_builtin("semver.is_valid", {bad});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), "failed to convert first argument") << bad;
  }
  // Positions are counted per argument: a valid first version followed by a number reports the
  // second argument.
  Result<std::string> second = call_builtin("semver.compare", {arg("1.2.3"), "1"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to convert second argument");
}

TEST(SemverCompare, OrdersPairs) {
  struct Case {
    std::string a;
    std::string b;
    std::string expected;
  };
  // Expected values are outcome texts: -1 when a orders before b, 0 when they are equal, and 1
  // when a orders after b. Pre-release identifiers compare numerically when they are all digits
  // and in ASCII order otherwise. When one list is a prefix of the other, the longer list wins.
  // Build metadata also takes part here: a version without it orders first, numeric build
  // identifiers compare by value (2 before 10), and an equal value with a leading zero orders
  // after ("+01" after "+1").
  const std::vector<Case> cases = {
      {"1.2.3", "1.10.0", "-1"},  // numbers, not texts
      {"2.0.0", "10.0.0", "-1"},
      {"1.2.10", "1.2.9", "1"},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", "1"},
      {"1.0.0-alpha", "1.0.0", "-1"},
      {"1.0.0", "1.0.0-alpha", "1"},
      {"1.0.0-Alpha", "1.0.0-alpha", "-1"},  // ASCII: upper case first
      {"1.0.0-1", "1.0.0-a", "-1"},          // digits before letters
      {"1.0.0-a", "1.0.0-1", "1"},
      {"1.0.0-9", "1.0.0-10", "-1"},
      {"1.0.0-a-b", "1.0.0-a", "1"},
      {"1.0.0-1a", "1.0.0-2", "1"},  // a letter makes it alphanumeric
      {"1.0.0-rc.1", "1.0.0-rc.1.0", "-1"},
      {"1.0.0", "1.0.0+build", "-1"},
      {"1.0.0+build", "1.0.0", "1"},
      {"1.0.0+2", "1.0.0+10", "-1"},
      {"1.0.0+01", "1.0.0+1", "1"},
      {"1.0.0+a", "1.0.0+1", "1"},
      {"1.0.0+a.b", "1.0.0+a", "1"},
      {"1.0.0-rc.1+b", "1.0.0-rc.2+a", "-1"},  // pre-release decides before build
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5", "0"},
      {"0.0.0", "0.0.0", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin("semver.compare", {arg(c.a), arg(c.b)})), c.expected) << c.a << " vs " << c.b;
  }
}

// Each version orders after every one before it in the list.
TEST(SemverCompare, ChainsOrderConsistently) {
  // Each chain is listed in ascending order, so the expected result for any pair follows from the
  // two indices alone. Checking every ordered pair, including each version against itself, tests
  // that comparison agrees in both directions. The build chain orders equal numeric values by
  // their written length: "+1" before "+01" before "+001", and all of them before "+2".
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // For example, i = 2 and j = 5 give "-1", and i == j gives "0".
        const std::string expected = i < j ? "-1" : i == j ? "0" : "1";
        EXPECT_EQ(outcome(call_builtin("semver.compare", {arg(chain[i]), arg(chain[j])})), expected)
            << chain[i] << " vs " << chain[j];
      }
    }
  }
}

TEST(SemverCompare, ReportsTheFirstParseError) {
  struct Case {
    std::string a;
    std::string b;
    std::string message;
  };
  // a is parsed before b: in the first case both are invalid and a's error is reported. "while
  // parsing" appears when a part is empty or starts with a wrong character. "after" appears when a
  // part has ended and the next character cannot follow it. An empty segment is reported for the
  // part it belongs to, so "1.2.3-+b" blames the pre-release part.
  const std::vector<Case> cases = {
      {"x", "also bad", "unexpected character 'x' while parsing major version number"},
      {"1.2.3", "", "empty string, expected a semver version"},
      {"", "1.2.3", "empty string, expected a semver version"},
      {"1.2.3", "1.2", "unexpected end of input while parsing minor version number"},
      {"1", "1.2.3", "unexpected end of input while parsing major version number"},
      {"1.", "1.2.3", "unexpected end of input while parsing minor version number"},
      {"1.2.", "1.2.3", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "1.2.3", "unexpected character 'v' while parsing major version number"},
      {"1.x.3", "1.2.3", "unexpected character 'x' while parsing minor version number"},
      {"1.2.x", "1.2.3", "unexpected character 'x' while parsing patch version number"},
      {"1-2.3", "1.2.3", "unexpected character '-' after major version number"},
      {"1.2-3", "1.2.3", "unexpected character '-' after minor version number"},
      {"1.2.3.4", "1.2.3", "unexpected character '.' after patch version number"},
      {"01.2.3", "1.2.3", "invalid leading zero in major version number"},
      {"1.00.3", "1.2.3", "invalid leading zero in minor version number"},
      {"1.2.03", "1.2.3", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "1.2.3", "value of major version number exceeds u64::MAX"},
      {"1.99999999999999999999.0", "1.2.3", "value of minor version number exceeds u64::MAX"},
      {"1.2.3-01", "1.2.3", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a.00", "1.2.3", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a..b", "1.2.3", "empty identifier segment in pre-release identifier"},
      {"1.2.3-.a", "1.2.3", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "1.2.3", "empty identifier segment in pre-release identifier"},
      {"1.2.3-", "1.2.3", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "1.2.3", "empty identifier segment in pre-release identifier"},
      {"1.2.3+a..b", "1.2.3", "empty identifier segment in build metadata"},
      {"1.2.3+", "1.2.3", "empty identifier segment in build metadata"},
      {"1.2.3-a+", "1.2.3", "empty identifier segment in build metadata"},
      {"1.2.3", "1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3", "1.2.3-beta gamma", "unexpected character ' ' after pre-release identifier"},
      {"1.2.3-alpha_1", "1.2.3", "unexpected character '_' after pre-release identifier"},
      {"1.2.3+a b", "1.2.3", "unexpected character ' ' after build metadata"},
      {"1.2.3+a+b", "1.2.3", "unexpected character '+' after build metadata"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin("semver.compare", {arg(c.a), arg(c.b)})), "error: " + c.message)
        << c.a << " vs " << c.b;
  }
}

// How the offending character is written between the single quotes.
TEST(SemverCompare, QuotesTheOffendingCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t", R"('\t')"},
      {"\r", R"('\r')"},
      {"\n", R"('\n')"},
      {std::string(1, '\0'), R"('\0')"},
      {"\\", R"('\\')"},
      {"'", R"('\'')"},
      {"\"", R"('"')"},
      {"\x1b", R"('\u{1b}')"},
      {"\x7f", R"('\u{7f}')"},
      {"\u00e9", "'\u00e9'"},          // printable: as itself
      {"\u4e2d", "'\u4e2d'"},
      {"\U0001F600", "'\U0001F600'"},
      {"\u00a0", R"('\u{a0}')"},       // no-break space (Zs)
      {"\u3000", R"('\u{3000}')"},     // ideographic space (Zs)
      {"\u2028", R"('\u{2028}')"},     // line separator (Zl)
      {"\u2029", R"('\u{2029}')"},     // paragraph separator (Zp)
      {"\u200b", R"('\u{200b}')"},     // zero width space (Cf)
      {"\ufeff", R"('\u{feff}')"},     // byte order mark (Cf)
      {"\u0301", R"('\u{301}')"},      // combining acute accent (Grapheme_Extend)
      {"\ue000", R"('\u{e000}')"},     // private use (Co)
      {"\U000E0001", R"('\u{e0001}')"},  // language tag (Cf)
      {"\U0010FFFF", R"('\u{10ffff}')"},  // noncharacter (Cn)
      {"\u0378", R"('\u{378}')"},      // unassigned (Cn)
  };
  for (const auto& [character, quoted] : cases) {
    // Appending to "1.2.3" places each character right after the patch number, so every case ends
    // with the same message.
    EXPECT_EQ(outcome(call_builtin("semver.compare", {arg("1.2.3"), arg("1.2.3" + character)})),
              "error: unexpected character " + quoted + " after patch version number")
        << quoted;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
