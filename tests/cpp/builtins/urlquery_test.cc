/*
 * Checks the four urlquery builtins through call_builtin, passing each argument as JSON text and
 * comparing the outcome with either a JSON result or "error: " plus a message. expect_cases runs
 * tables of one-argument cases, and the remaining tests read the error chain directly or loop over
 * rejected argument types. Encoding is form style: space becomes plus, and every byte outside
 * letters, digits and *-._ is percent-escaped. decode turns only percent escapes back into bytes,
 * while decode_object also maps plus to space and replaces bad UTF-8 instead of failing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

using testing::expect_cases;
using Case = testing::OneArgumentCase;

// Escaping works on UTF-8 bytes rather than code points: é comes out as the two escapes %C3%A9 and
// the emoji as four. The characters ~ ! ' ( ) are escaped even though they appear in the kept set
// of some other URL encoders.
TEST(UrlqueryEncode, FormEncodesEachByte) {
  expect_cases("urlquery.encode", {
                                   {R"("a b&c=d/é")", R"("a+b%26c%3Dd%2F%C3%A9")"},
                                   {R"("*-._AZaz09")", R"("*-._AZaz09")"},
                                   {R"("~")", R"("%7E")"},
                                   {R"("+%")", R"("%2B%25")"},
                                   {R"("")", R"("")"},
                                   {R"("\u0000\n\u007f")", R"("%00%0A%7F")"},
                                   {R"x("?#[]!'()")x", R"("%3F%23%5B%5D%21%27%28%29")"},
                                   {R"("😀")", R"("%F0%9F%98%80")"},
                               });
}

// Pairs come out in ascending key order. A list value yields one pair per element in its own
// order, so b: ["2", "1"] gives b=2&b=1 after the a pair. An empty list contributes nothing, while
// an empty key or value still writes its "=".
TEST(UrlqueryEncodeObject, PairsInKeyOrder) {
  expect_cases("urlquery.encode_object",
            {
                {R"({"b": ["2", "1"], "a": "x y"})", R"("a=x+y&b=2&b=1")"},
                {R"({"a": [], "b": "1"})", R"("b=1")"},
                {R"({"a": []})", R"("")"},
                {R"({})", R"("")"},
                {R"({"": ""})", R"("=")"},
                {R"({"": [""], "a": ["", ""]})", R"("=&a=&a=")"},
                {R"({"k&=": "v&="})", R"("k%26%3D=v%26%3D")"},
                // Ascending byte order: upper case before lower case, é last.
                {R"({"é": "1", "b": "2", "B": "3"})", R"("B=3&b=2&%C3%A9=1")"},
                // A repeated key keeps its later value.
                {R"({"a": "1", "a": ["2", "3"]})", R"("a=2&a=3")"},
            });
}

// A value that is neither a string nor a list of strings fails while the argument is converted,
// before the builtin runs. The message reports a line and column that vary with the input, so only
// the prefix is compared.
TEST(UrlqueryEncodeObject, RefusesOtherValues) {
  const std::string no_variant = "data did not match any variant of untagged enum OneOrMany";
  for (const std::string argument :
       {R"({"a": 1})", R"({"a": ["x", 2]})", R"({"a": null})", R"({"a": {}})", R"({"a": [["x"]]})", R"({"a": true})"}) {
    Result<std::string> r = call_builtin("urlquery.encode_object", {argument});
    ASSERT_FALSE(r) << argument;
    EXPECT_EQ(r.error().message(), "failed to convert first argument") << argument;
    // The chain holds the adapter's message first and the converter's cause second.
    ASSERT_EQ(r.error().chain().size(), 2u) << argument;
    EXPECT_TRUE(r.error().chain()[1].starts_with(no_variant + " at line 1 column ")) << r.error().chain()[1];
  }
  // Non-object arguments fail with the same top-level message; only the outcome text is compared
  // for them.
  for (const std::string argument : {R"("a=b")", R"([])", "null", "1"}) {
    EXPECT_EQ(outcome(call_builtin("urlquery.encode_object", {argument})), "error: failed to convert first argument")
        << argument;
  }
}

// Malformed escapes such as %zz, %4g, %4 or a trailing % are copied unchanged and scanning resumes
// at the next byte, so %%41 keeps the first % and turns %41 into A. The decoded bytes must be
// valid UTF-8 or the call fails, giving the index in the decoded bytes. In é%E2%82, é takes
// indices 0 and 1, so the truncated sequence starts at 2.
TEST(UrlqueryDecode, PercentDecodesOnly) {
  expect_cases("urlquery.decode",
            {
                {R"("a%20b+c")", R"("a b+c")"},
                {R"("plain+text")", R"("plain+text")"},
                {R"("")", R"("")"},
                {R"("%zz")", R"("%zz")"},
                {R"("%4g")", R"("%4g")"},
                {R"("100%")", R"("100%")"},
                {R"("%4")", R"("%4")"},
                {R"("%")", R"("%")"},
                {R"("%%41")", R"("%A")"},
                {R"("%4%41")", R"("%4A")"},
                {R"("%C3%a9")", R"("é")"},
                {R"("%2B%25%26")", R"("+%&")"},
                {R"("%00")", R"("\u0000")"},
                {R"("%FF")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("a%E9b")", "error: invalid utf-8 sequence of 1 bytes from index 1"},
                {R"("%E9")", "error: incomplete utf-8 byte sequence from index 0"},
                {R"("é%E2%82")", "error: incomplete utf-8 byte sequence from index 2"},
                {R"("%E2%82(")", "error: invalid utf-8 sequence of 2 bytes from index 0"},
                {R"("%ED%A0%80")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
            });
}

// The query is split on & and each piece on its first =, so a=1=2 keeps 1=2 as the value. A piece
// without = gets an empty value, and empty pieces between & signs are dropped. Unlike decode, bad
// UTF-8 never fails here and is replaced with U+FFFD, while ; and a leading ? are ordinary
// characters.
TEST(UrlqueryDecodeObject, CollectsValuesPerName) {
  expect_cases("urlquery.decode_object",
            {
                {R"("a=1&b=2&a=3")", R"({"a":["1","3"],"b":["2"]})"},
                {R"("a&&=x&b=")", R"({"":["x"],"a":[""],"b":[""]})"},
                {R"("a=1=2")", R"({"a":["1=2"]})"},
                {R"("x=a+b%2Bc")", R"({"x":["a b+c"]})"},
                {R"("x=%FF")", R"({"x":["�"]})"},
                {R"("x=%G1")", R"({"x":["%G1"]})"},
                {R"("")", R"({})"},
                {R"("&&&")", R"({})"},
                {R"("B=1&a=2")", R"({"B":["1"],"a":["2"]})"},
                {R"("?a=1;b=2")", R"({"?a":["1;b=2"]})"},
                {R"("n%20a+me=v")", R"({"n a me":["v"]})"},
                {R"("x=%%41&y=%4")", R"({"x":["%A"],"y":["%4"]})"},
                // Each maximal invalid subsequence becomes one U+FFFD.
                {R"("x=%E2%82(%F0%9F%98")", R"({"x":["�(�"]})"},
                {R"("x=%C0%AF")", R"({"x":["��"]})"},
                {R"("x=a%ED%A0%80b")", R"({"x":["a���b"]})"},
                {R"("%C3%A9=%C3%A9")", R"({"é":["é"]})"},
            });
}

// The three builtins that take a single string share one argument adapter. Any non-string first
// argument fails conversion, and a call with two arguments fails as invalid arguments.
TEST(UrlqueryBuiltins, AdapterRefusesNonStrings) {
  for (const std::string_view name : {"urlquery.encode", "urlquery.decode", "urlquery.decode_object"}) {
    for (const std::string argument : {"1", "null", "{}", R"(["a"])"}) {
      EXPECT_EQ(outcome(call_builtin(name, {argument})), "error: failed to convert first argument")
          << name << " " << argument;
    }
    EXPECT_EQ(outcome(call_builtin(name, {R"("a")", R"("b")"})), "error: invalid arguments") << name;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
