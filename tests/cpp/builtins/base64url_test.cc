/*
 * Checks the base64url.encode_no_pad builtin against a table of JSON string arguments and their
 * encodings, then shows how the adapter refuses a non-string argument and a missing argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

TEST(Base64UrlEncodeNoPad, UrlSafeAlphabetWithoutPadding) {
  // No '=' padding is written: one input byte gives two characters ("a" to "YQ"), and the two
  // bytes of "é" give three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("")", R"("")"},
      {R"("a")", R"("YQ")"},
      {R"("ab")", R"("YWI")"},
      {R"("abc")", R"("YWJj")"},
      {R"("abcd")", R"("YWJjZA")"},
      {R"("é")", R"("w6k")"},
      // 62 and 63 are "-" and "_", where the standard alphabet has + and /.
      {R"("???")", R"("Pz8_")"},
      {R"(">>>")", R"("Pj4-")"},
      {R"("\u0000\u0000\u0000")", R"("AAAA")"},
      {R"("\u00ff\u00ff\u00ff")", R"("w7_Dv8O_")"},
      // Long input: no line breaks.
      {"\"" + std::string(100, 'a') + "\"",
       R"("YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ")"},
  };
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(outcome(call_builtin("base64url.encode_no_pad", {argument})), expected) << argument;
  }
  // The type check happens before the builtin runs, and a wrong argument count gives a different
  // message.
  EXPECT_EQ(outcome(call_builtin("base64url.encode_no_pad", {"1"})), "error: failed to convert first argument");
  EXPECT_EQ(outcome(call_builtin("base64url.encode_no_pad", {})), "error: invalid arguments");
}

}  // namespace
}  // namespace solvantrix::opawasm
