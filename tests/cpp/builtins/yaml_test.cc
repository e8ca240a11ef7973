/*
 * Exercises yaml.is_valid, yaml.unmarshal and yaml.marshal through call_builtin; arg first wraps
 * each YAML text as a JSON string argument. Text cases compare outcome strings, while marshal
 * cases decode the builtin's JSON string result back to YAML text before comparing. Besides value
 * handling, the tests pin several resource bounds: nesting depth 128, an alias budget of 100
 * expansions per parser event, a cap on key comparison work, and a 64 MiB bound on what aliases
 * build. The 64 MiB bound is checked in a child process through its peak resident memory, and a
 * final round trip confirms that strings survive marshal and unmarshal unchanged.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "builtin_test_support.h"
#include "common/json_codec.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// One table row holding raw text in both fields; run_text_cases or run_marshal_cases decides how
// each field becomes an argument and how the result is compared.
struct Case {
  std::string text;      // the YAML text or the marshal argument (not yet JSON)
  std::string expected;  // result JSON text or YAML text, or "error: " + message
};

// A text argument as JSON.
std::string arg(std::string_view text) { return json::to_text(std::string(text)); }

// Wraps each case's YAML as a JSON string argument and expects the exact outcome text, which for
// failures is "error: " followed by the message.
void run_text_cases(std::string_view name, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin(name, {arg(c.text)})), c.expected) << name << " «" << c.text << "»";
  }
}

// marshal cases: the argument is a JSON text, the expected value the YAML
// text (the builtin's result is that text as a JSON string).
void run_marshal_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The argument is already JSON, so it is passed unchanged. The call must succeed, and its
    // result must be a JSON string.
    const Result<std::string> result = call_builtin("yaml.marshal", {c.text});
    ASSERT_TRUE(result) << c.text << ": " << result.error().full_text();
    // Decoding the JSON string gives the YAML text itself, so expected values can be written as
    // plain YAML with real newlines.
    const json::Result<std::string> yaml = json::from_text<std::string>(*result);
    ASSERT_TRUE(yaml) << *result;
    EXPECT_EQ(*yaml, c.expected) << "argument " << c.text;
  }
}

// Concatenates count copies of unit; used to build deeply nested or very long inputs.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// ---- yaml.is_valid ----

TEST(YamlIsValid, Documents) {
  // Validity covers more than syntax: at most one document, known anchors, standard tags whose
  // scalars fit their type, and integers within u64 max and i64 min. Unknown local tags are
  // accepted. An integer one past either bound is invalid. A 41-digit number, however, is too long
  // even for a 128-bit integer and is read as a float, so it passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"# only a comment", true},
      {"a: 1", true},
      {"---\n...\n", true},
      {"a: 1\n...\n", true},
      {"a: [1", false},
      {"a: 1\nb: 2\n---\nc: 3", false},
      {"a: 1\n---", false},
      {"b: *y", false},
      {"x: !custom 5", true},
      {"!custom [1, 2]", true},
      {"!custom", true},
      {"!!str", true},
      {"!!int", false},
      {"a: !!int x", false},
      {"a: !!bool yes", false},
      {"a: !!float x", false},
      {"a: !!null x", false},
      {"a: !!str 1", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"18446744073709551616", false},
      {"x: [-9223372036854775809]", false},
      // Too long even for 128 bits: a float.
      {"1" + std::string(40, '0'), true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(text)})), valid ? "true" : "false") << "«" << text << "»";
  }
}

// Duplicate keys are found by resolved value, not by spelling. 0x1 equals 1, 1.0 equals 1.00, and
// the spellings of null, true and NaN collapse together. A plain 1 and a quoted '1' differ, as do
// the integer 1 and the float 1.0. Tags take part, and collection keys compare by structure, so
// mappings holding the same pairs in a different order collide.
TEST(YamlIsValid, KeysAreComparedAsYamlValues) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a: 1\na: 2", false},
      {"a: 1\n'a': 2", false},
      {"1: a\n'1': b", true},
      {"1: a\n0x1: b", false},
      {"1: a\n1.0: b", true},
      {"1.0: a\n1.00: b", false},
      {".nan: a\n.NaN: b", false},
      {"~: a\nnull: b", false},
      {"true: a\nTrue: b", false},
      {"? [a]\n: 1", true},
      {"? [a]\n: 1\n? [a]\n: 2", false},
      {"? [a]\n: 1\n? [a, b]\n: 2", true},
      {"? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y", false},
      {"!t a: 1\n!t a: 2", false},
      {"!t a: 1\n!u a: 2", true},
      {"!t a: 1\na: 2", true},
      // Aliased keys compare by the anchored value.
      {"&k a: 1\n*k : 2", false},
      // Equal keys in different mappings are fine.
      {"x: {a: 1}\ny: {a: 1}", true},
      {"- {a: 1, a: 2}", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(text)})), valid ? "true" : "false") << "«" << text << "»";
  }
}

// Flow and block sequences share the limit of 128 levels; one more level makes the result false.
TEST(YamlIsValid, NestingLimit) {
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(repeated("[", 128) + repeated("]", 128))})), "true");
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(repeated("[", 129) + repeated("]", 129))})), "false");
  // Each "- " opens one block sequence level, so 128 of them nest x at depth 128.
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(repeated("- ", 128) + "x")})), "true");
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(repeated("- ", 129) + "x")})), "false");
}

// `- &a x`, a sequence of `inner` aliases of it, then `outer` aliases of that
// sequence: 5 + inner + outer events and inner + outer * (inner + 1)
// expansions.
std::string expansion_document(std::size_t inner, std::size_t outer) {
  // The anchored inner list holds one alias written here plus inner - 1 added by repeated, so
  // inner must be at least 1.
  std::string text = "- &a x\n- &b [*a";
  text += repeated(", *a", inner - 1);
  text += "]\n";
  text += repeated("- *b\n", outer);
  return text;
}

TEST(YamlIsValid, AliasExpansionLimitIsOneHundredPerEvent) {
  // 100 + 10400 * 101 = 1050500 expansions = 100 * (5 + 100 + 10400).
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(expansion_document(100, 10400))})), "true");
  // One more outer alias adds 101 expansions but only 100 to the budget, giving 1050601 against
  // 1050600. The limit therefore allows exactly the budget, and this document is invalid.
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(expansion_document(100, 10401))})), "false");
}

// Keys are compared in full: with aliases each key below stands for 10,000
// texts of 100 bytes (1 MB), so enough of them would take gigabytes.
TEST(YamlIsValid, BoundsTheKeysItCompares) {
  // Each key is [*b, i], where b is ten aliases of a 1,000-item list. Every key therefore expands
  // to 10,000 items while differing from the others only in its final integer. Twenty such keys
  // still validate and 200 are refused, so the bound is on the work spent comparing keys, not on
  // the text size.
  const auto document = [](int keys) {
    const std::string item(100, 'x');
    std::string text = "a: &a [";
    for (int i = 0; i < 1000; ++i) text += (i ? ", " : "") + item;
    text += "]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\nc:\n";
    for (int i = 0; i < keys; ++i) text += "  ? [*b, " + std::to_string(i) + "]\n  : 1\n";
    return text;
  };
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(document(20))})), "true");
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {arg(document(200))})), "false");
}

TEST(YamlIsValid, WrongArgumentTypeFailsInTheAdapter) {
  // A non-string argument is refused before the builtin runs, so the result is an error rather
  // than false.
  EXPECT_EQ(outcome(call_builtin("yaml.is_valid", {"1"})), "error: failed to convert first argument");
}

// ---- yaml.unmarshal ----

TEST(YamlUnmarshal, Documents) {
  // Results are compact JSON with object keys sorted, so b follows a. Empty or comment-only input
  // is null, and a duplicate key keeps its last value. 007 and yes stay strings while 0x1F becomes
  // 31, and .inf becomes null. The << key is kept as an ordinary key rather than merged, and a
  // leading byte order mark is skipped.
  run_text_cases("yaml.unmarshal",
                 {
                     {"", "null"},
                     {"# c", "null"},
                     {"---\n...\n", "null"},
                     {"---", "null"},
                     {"a: 1\na: 2", R"({"a":2})"},
                     {"b: 1\na: [x, 'y', 007, 0x1F, 1.5, .inf, ~, yes]",
                      R"({"a":["x","y","007",31,1.5,null,null,"yes"],"b":1})"},
                     {"a: &x 1\nb: *x", R"({"a":1,"b":1})"},
                     {"a: &x [1, {b: c}]\nd: *x", R"({"a":[1,{"b":"c"}],"d":[1,{"b":"c"}]})"},
                     // A redefined anchor: later aliases take the newest node.
                     {"a: &x 1\nb: *x\nc: &x 2\nd: *x", R"({"a":1,"b":1,"c":2,"d":2})"},
                     {"<<: {a: 1}\nb: 2", R"({"<<":{"a":1},"b":2})"},
                     {"- a\n- - b\n  - c: d\n", R"(["a",["b",{"c":"d"}]])"},
                     {"a: |\n  l1\n  l2\nb: >\n  f1\n  f2\n", R"({"a":"l1\nl2\n","b":"f1 f2\n"})"},
                     {"\xEF\xBB\xBF" "a: 1", R"({"a":1})"},
                     {R"("\N\_\L\x41\u00e9\U0001F600")", "\"\u0085\u00a0\u2028A\u00e9\U0001F600\""},
                     {"a: 1\n...\n", R"({"a":1})"},
                 });
}

TEST(YamlUnmarshal, PlainScalarResolution) {
  // Null and booleans match only all-lowercase, capitalized or all-uppercase spellings. Integers
  // take an optional sign and a lowercase 0x, 0o or 0b prefix, but no leading zeros or
  // underscores; a leading zero is tolerated only before a decimal point. An overflowing float
  // stays a string (1e999) while an underflowing one becomes 0.0, and infinities and NaN become
  // null.
  run_text_cases("yaml.unmarshal", {
                                       {"~", "null"},
                                       {"null", "null"},
                                       {"Null", "null"},
                                       {"NULL", "null"},
                                       {"nULL", R"("nULL")"},
                                       {"true", "true"},
                                       {"True", "true"},
                                       {"TRUE", "true"},
                                       {"False", "false"},
                                       {"tRUE", R"("tRUE")"},
                                       {"yes", R"("yes")"},
                                       {"off", R"("off")"},
                                       {"0", "0"},
                                       {"-0", "0"},
                                       {"+12", "12"},
                                       {"-12", "-12"},
                                       {"0x1F", "31"},
                                       {"0x1f", "31"},
                                       {"+0x1F", "31"},
                                       {"-0x10", "-16"},
                                       {"0o17", "15"},
                                       {"0b101", "5"},
                                       {"-0b101", "-5"},
                                       {"0x", R"("0x")"},
                                       {"0X1F", R"("0X1F")"},
                                       {"0x-1", R"("0x-1")"},
                                       {"0b102", R"("0b102")"},
                                       {"+-1", R"("+-1")"},
                                       {"0123", R"("0123")"},
                                       {"007", R"("007")"},
                                       {"-01", R"("-01")"},
                                       {"00", R"("00")"},
                                       {"+0123", R"("+0123")"},
                                       {"1_000", R"("1_000")"},
                                       {"18446744073709551615", "18446744073709551615"},
                                       {"-9223372036854775808", "-9223372036854775808"},
                                       {"1.5", "1.5"},
                                       {"+1.5", "1.5"},
                                       {"-1.5", "-1.5"},
                                       {"1.", "1.0"},
                                       {".5", "0.5"},
                                       {"1e3", "1000.0"},
                                       {"1E-3", "0.001"},
                                       {"01.5", "1.5"},
                                       {"-0.0", "-0.0"},
                                       {"1e-999", "0.0"},
                                       {"1e999", R"("1e999")"},
                                       {".inf", "null"},
                                       {"+.inf", "null"},
                                       {"-.Inf", "null"},
                                       {".NAN", "null"},
                                       {"+-.inf", R"("+-.inf")"},
                                       {"-.nan", R"("-.nan")"},
                                       {"inf", R"("inf")"},
                                       {"infinity", R"("infinity")"},
                                       {"nan", R"("nan")"},
                                       {".", R"(".")"},
                                       {"1e", R"("1e")"},
                                       // Too long even for 128 bits: read as a float.
                                       {"1" + std::string(39, '0'), "1e39"},
                                       {"0x1" + std::string(32, '0'), R"("0x1)" + std::string(32, '0') + "\""},
                                       // Quoted and block scalars stay strings.
                                       {"'1'", R"("1")"},
                                       {"\"true\"", R"("true")"},
                                       {"|\n  null\n", R"("null\n")"},
                                   });
}

// Standard tags force a scalar's type even when it is quoted: !!int '0x10' gives 16, !!float 1
// gives 1.0, and !!binary keeps its text. A value that does not fit its tag fails with its path,
// the offending string and the expected kind. An empty node tagged with a non-string type fails
// the same way with the empty string.
TEST(YamlUnmarshal, StandardTags) {
  run_text_cases(
      "yaml.unmarshal",
      {
          {"!!str 1", R"("1")"},
          {"!!int '0x10'", "16"},
          {"!!float 1", "1.0"},
          {"!!float .inf", "null"},
          {"!!bool True", "true"},
          {"!!null ~", "null"},
          {"!!binary aGk=", R"("aGk=")"},
          {"!!seq [1]", "[1]"},
          {"!!map {a: 1}", R"({"a":1})"},
          {"!!int x", R"(error: invalid value: string "x", expected an integer)"},
          {"a: !!int 1.5", R"(error: a: invalid value: string "1.5", expected an integer at line 1 column 4)"},
          {"a: !!bool yes", R"(error: a: invalid value: string "yes", expected a boolean at line 1 column 4)"},
          {"a: !!float 0123", R"(error: a: invalid value: string "0123", expected a float at line 1 column 4)"},
          {"a: !!null ''", R"(error: a: invalid value: string "", expected null at line 1 column 4)"},
          {"a: !!int \"x\\ty\"", R"(error: a: invalid value: string "x\ty", expected an integer at line 1 column 4)"},
          // An empty node is an empty scalar of its tag, also as the whole document.
          {"a: !!str", R"({"a":""})"},
          {"!!str", R"("")"},
          {"!!int", R"(error: invalid value: string "", expected an integer)"},
          {"--- !!bool\n", R"(error: invalid value: string "", expected a boolean at line 1 column 5)"},
          {"&a !!null", R"(error: invalid value: string "", expected null)"},
          {"!<tag:yaml.org,2002:float>", R"(error: invalid value: string "", expected a float)"},
      });
}

// Keys keep their source text instead of being resolved, so 1, true, ~ and 0x1F become string keys
// exactly as written. null and NULL are separate entries, and a flow mapping entry without a value
// maps to null.
TEST(YamlUnmarshal, MappingKeysAreTakenAsWritten) {
  run_text_cases("yaml.unmarshal", {
                                       {"1: a\ntrue: b", R"({"1":"a","true":"b"})"},
                                       {"~: y", R"({"~":"y"})"},
                                       {"null: y\nNULL: z", R"({"NULL":"z","null":"y"})"},
                                       {"&k ~: y", R"({"~":"y"})"},
                                       {": v", R"({"":"v"})"},
                                       {"0x1F: a\n1.50: b", R"({"0x1F":"a","1.50":"b"})"},
                                       {"'a b': 1\n\"c\\td\": 2", R"({"a b":1,"c\td":2})"},
                                       {"a: &k key\n*k : v", R"({"a":"key","key":"v"})"},
                                       {"!!int 1: a", R"({"1":"a"})"},
                                       {"{x: 1, y}", R"({"x":1,"y":null})"},
                                   });
}

// Errors give the path to the failing node, such as a[1].b or [0][1], then its line and column,
// with columns counted in characters so é counts once. A sequence or map key cannot become a JSON
// key, and unknown tags are refused as enums. Integers beyond 64 bits are refused with their
// 128-bit type named.
TEST(YamlUnmarshal, NodeErrorsCarryLocationAndPosition) {
  run_text_cases(
      "yaml.unmarshal",
      {
          {"? [a]\n: b", "error: invalid type: sequence, expected a string key at line 1 column 3"},
          {"a: 1\n? [b]\n: c", "error: invalid type: sequence, expected a string at line 2 column 3"},
          {"a: 1\n? {b: 1}\n: c", "error: invalid type: map, expected a string at line 2 column 3"},
          // A node at the very start of the text has no position.
          {"{a: 1}: x", "error: invalid type: map, expected a string key"},
          {"x:\n  ? [a]\n  : b", "error: x: invalid type: sequence, expected a string key at line 2 column 5"},
          {"a: &s [1]\n*s : b", "error: invalid type: sequence, expected a string at line 1 column 4"},
          {"x: !custom 5", "error: x: invalid type: enum, expected any valid JSON value at line 1 column 4"},
          {"x: !custom [5]", "error: x: invalid type: enum, expected any valid JSON value at line 1 column 4"},
          {"!custom 5", "error: invalid type: enum, expected any valid JSON value"},
          {"!custom", "error: invalid type: enum, expected any valid JSON value"},
          {"!custom &a", "error: invalid type: enum, expected any valid JSON value"},
          {"--- !<!custom>\n", "error: invalid type: enum, expected any valid JSON value at line 1 column 5"},
          {"18446744073709551616",
           "error: invalid type: integer `18446744073709551616` as u128, expected any valid JSON value"},
          {"- -9223372036854775809",
           "error: [0]: invalid type: integer `-9223372036854775809` as i128, expected any valid JSON value at line 1 "
           "column 3"},
          {"a:\n  - x\n  - b: 0x10000000000000000",
           "error: a[1].b: invalid type: integer `18446744073709551616` as u128, expected any valid JSON value at "
           "line 3 column 8"},
          {"340282366920938463463374607431768211455",
           "error: invalid type: integer `340282366920938463463374607431768211455` as u128, expected any valid JSON "
           "value"},
          {"-170141183460469231731687303715884105728",
           "error: invalid type: integer `-170141183460469231731687303715884105728` as i128, expected any valid "
           "JSON value"},
          {"b: *y", "error: b: unknown anchor at line 1 column 4"},
          {"- [x, *y]", "error: [0][1]: unknown anchor at line 1 column 7"},
          {"*y", "error: unknown anchor"},
          // Columns count characters.
          {"é: !custom 1", "error: é: invalid type: enum, expected any valid JSON value at line 1 column 4"},
      });
}

TEST(YamlUnmarshal, DocumentAndSyntaxErrors) {
  // A second document makes unmarshal fail, even an empty one following ... or ---. Syntax errors
  // keep the parser's own message and position.
  const std::string more = "error: deserializing from YAML containing more than one document is not supported";
  run_text_cases("yaml.unmarshal", {
                                       {"a: 1\nb: 2\n---\nc: 3", more},
                                       {"a: 1\n---", more},
                                       {"--- a\n--- b", more},
                                       {"a: 1\n...\n---\n", more},
                                       {"a: [1", "error: end of sequence flow not found at line 1 column 6"},
                                       {"a: b: c", "error: illegal map value at line 1 column 5"},
                                       {"]", "error: illegal flow end at line 1 column 1"},
                                   });
  // The first document's own errors come before the count of documents.
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg("!x 1\n---\n2")})),
            "error: invalid type: enum, expected any valid JSON value");
}

// Exactly 128 nested lists read back unchanged. At 129 the error gives a path of 128 [0] steps and
// column 129, the first bracket past the limit. 5000 levels produce the same message, so this
// depth check runs before the parser's own limit. The self-referencing alias fails at its own
// position, after the a key and 127 list levels.
TEST(YamlUnmarshal, NestingLimit) {
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg(repeated("[", 128) + repeated("]", 128))})),
            repeated("[", 128) + repeated("]", 128));
  const std::string location = repeated("[0]", 128) + ": ";
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg(repeated("[", 129) + repeated("]", 129))})),
            "error: " + location + "recursion limit exceeded at line 1 column 129");
  // Far deeper than the parser itself goes: still our limit and position.
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg(repeated("[", 5000) + repeated("]", 5000))})),
            "error: " + location + "recursion limit exceeded at line 1 column 129");
  // Alias expansion nests too.
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg("a: &a [*a]")})),
            "error: a" + repeated("[0]", 127) + ": recursion limit exceeded at line 1 column 4");
}

// a holds ten scalars and each following anchor holds ten aliases of the one before it, so h would
// expand to 10^8 scalars. Unmarshal must stop with the repetition limit message instead of
// building them; only the start of that message is checked.
TEST(YamlUnmarshal, AliasExpansionLimit) {
  // Each level multiplies by ten: far more expansions than 100 per event.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const std::string names = "abcdefgh";
  for (std::size_t i = 1; i < names.size(); ++i) {
    text += std::string(1, names[i]) + ": &" + names[i] + " [";
    for (int k = 0; k < 10; ++k) text += std::string(k ? ", *" : "*") + names[i - 1];
    text += "]\n";
  }
  const Result<std::string> result = call_builtin("yaml.unmarshal", {arg(text)});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("repetition limit exceeded at line "), std::string::npos)
      << result.error().message();
  // Within the limit every alias is a full copy.
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {arg(expansion_document(2, 2))})),
            R"(["x",["x","x"],["x","x"],["x","x"]])");
}

// An anchored list of 1,000 items aliased 30,000 times is within the alias
// limit (92 KB of text) but would build 30 million items.
std::string aliased_list_document() {
  // b lists 30,000 aliases of a, and a holds 1,000 items, so the full value would have 30 million
  // items.
  std::string text = "a: &a [";
  for (int i = 0; i < 1000; ++i) text += i ? ", x" : "x";
  text += "]\nb: [";
  for (int i = 0; i < 30000; ++i) text += i ? ", *a" : "*a";
  return text + "]\n";
}

// Run in a child: exits with 0 when the document fails with the size error
// and the process stayed well below the gigabytes the full value needs.
[[noreturn]] void unmarshal_aliased_list() {
  // The exit codes tell the parent what went wrong: 2 for a wrong outcome, 3 when usage cannot be
  // read, 4 when peak resident memory reached the limit. std::_Exit ends the child at once,
  // without exit handlers or static destructors.
  if (outcome(call_builtin("yaml.unmarshal", {arg(aliased_list_document())})) !=
      "error: result too large: more than 64 MiB") {
    std::_Exit(2);
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) std::_Exit(3);
  // ru_maxrss is counted in KiB, so this limit is 512 MiB.
  constexpr long kPeakKiB = 512 * 1024;
  std::_Exit(usage.ru_maxrss < kPeakKiB ? 0 : 4);
}

TEST(YamlUnmarshalDeathTest, BoundsWhatAliasesBuild) {
  // The threadsafe style runs the child as a fresh execution of the test binary rather than a fork
  // of this process, so its peak memory reflects only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unmarshal_aliased_list(), ::testing::ExitedWithCode(0), "");
}

// The size bound is on what aliases copy: a document that spells its value
// out reads whole, however many small items it has. (Counted as memory,
// these 1.5 million items come to about ten times their 7.5 MB of text,
// past the bound.)
TEST(YamlUnmarshal, PlainDocumentsAreNotBoundedBeyondTheirText) {
  constexpr std::size_t kItems = 1'500'000;
  Result<std::string> read = call_builtin("yaml.unmarshal", {arg(repeated("- ab\n", kItems))});
  ASSERT_TRUE(read) << read.error().message();
  // The compact JSON array has two brackets, plus each "ab" item as four quoted bytes and a comma,
  // minus the final comma: 2 + 1,500,000 × 5 − 1.
  EXPECT_EQ(read->size(), 2 + kItems * 5 - 1);
}

TEST(YamlUnmarshal, ErrorsPassUnchanged) {
  // An unmarshal error reaches the caller as a single-entry chain holding only the parser's
  // message. Only conversion failures, like the {} argument below, carry the adapter's message.
  const Result<std::string> result = call_builtin("yaml.unmarshal", {arg("b: *y")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"b: unknown anchor at line 1 column 4"});
  EXPECT_EQ(outcome(call_builtin("yaml.unmarshal", {"{}"})), "error: failed to convert first argument");
}

// ---- yaml.marshal ----

TEST(YamlMarshal, Layout) {
  // Marshal keeps the argument's key order instead of sorting. Sequences under a mapping key start
  // at the key's own column, while nested mappings indent two spaces. Empty collections are
  // written in flow form as {} and [].
  run_marshal_cases({
      {R"({"b": [1, 2], "a": {"c": null, "d": []}})", "b:\n- 1\n- 2\na:\n  c: null\n  d: []\n"},
      {R"(["x", ["y", "z"], {"k": "v", "l": "w"}])", "- x\n- - y\n  - z\n- k: v\n  l: w\n"},
      {R"({"z": 1, "a": 2, "m": 3})", "z: 1\na: 2\nm: 3\n"},
      {R"([{"a": [1, 2], "b": {"c": {"d": 1}}}])", "- a:\n  - 1\n  - 2\n  b:\n    c:\n      d: 1\n"},
      {R"([[[1, 2], 3], []])", "- - - 1\n    - 2\n  - 3\n- []\n"},
      {R"({"a": {}, "b": [{}]})", "a: {}\nb:\n- {}\n"},
      {"{}", "{}\n"},
      {"[]", "[]\n"},
  });
}

TEST(YamlMarshal, Scalars) {
  // Integers that fit 64 bits print as written. -0, and an integer above u64 max, become floats.
  // The floats shown keep a decimal point or an exponent, so they read back as floats.
  run_marshal_cases({
      {"null", "null\n"},
      {"true", "true\n"},
      {"false", "false\n"},
      {"5", "5\n"},
      {"-3", "-3\n"},
      {"18446744073709551615", "18446744073709551615\n"},
      {"-9223372036854775808", "-9223372036854775808\n"},
      {"1.0", "1.0\n"},
      {"0.5", "0.5\n"},
      {"1e20", "1e20\n"},
      {"-0", "-0.0\n"},
      {"18446744073709551616", "1.8446744073709552e19\n"},
      {"1e-7", "1e-7\n"},
  });
}

TEST(YamlMarshal, Strings) {
  run_marshal_cases({
      {R"("hello")", "hello\n"},
      {R"("")", "''\n"},
      {R"("true")", "'true'\n"},
      {R"("False")", "'False'\n"},
      {R"("1.5")", "'1.5'\n"},
      {R"("1")", "'1'\n"},
      {R"("0x1F")", "'0x1F'\n"},
      {R"("0123")", "'0123'\n"},
      {R"("-0123")", "'-0123'\n"},
      {R"("18446744073709551616")", "'18446744073709551616'\n"},
      {R"(".inf")", "'.inf'\n"},
      {R"("null")", "'null'\n"},
      {R"("~")", "'~'\n"},
      {R"("1e999")", "1e999\n"},
      {R"("yes")", "yes\n"},
      {R"("off")", "off\n"},
      {R"("a: b")", "'a: b'\n"},
      {R"("a:")", "'a:'\n"},
      {R"("a:b")", "a:b\n"},
      {R"("a #b")", "'a #b'\n"},
      {R"("a#b")", "a#b\n"},
      {R"("it's")", "it's\n"},
      {R"("'q'")", "'''q'''\n"},
      {R"(" a")", "' a'\n"},
      {R"("a ")", "'a '\n"},
      {R"("- a")", "'- a'\n"},
      {R"("-")", "'-'\n"},
      {R"("-a")", "-a\n"},
      {R"("? a")", "'? a'\n"},
      {R"(":")", "':'\n"},
      {R"("---")", "'---'\n"},
      {R"("...x")", "'...x'\n"},
      {R"("#x")", "'#x'\n"},
      {R"("&x")", "'&x'\n"},
      {R"("*x")", "'*x'\n"},
      {R"("!x")", "'!x'\n"},
      {R"("|x")", "'|x'\n"},
      {R"(">x")", "'>x'\n"},
      {R"("%x")", "'%x'\n"},
      {R"("@x")", "'@x'\n"},
      {R"("`x")", "'`x'\n"},
      {R"("[x")", "'[x'\n"},
      {R"("{x")", "'{x'\n"},
      {R"(",x")", "',x'\n"},
      {R"("\"x")", "'\"x'\n"},
      {R"("a\"b\\c")", "a\"b\\c\n"},
      {R"("é ü")", "é ü\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80\n"},
      {R"("a\tb")", "\"a\\tb\"\n"},
      {R"("a\rb")", "\"a\\rb\"\n"},
      {R"("\u0000\u0007\b\u000b\f\u001b")", "\"\\0\\a\\b\\v\\f\\e\"\n"},
      {R"("\u0001\u007f\u0085\u009f")", "\"\\x01\\x7F\\N\\x9F\"\n"},
      {R"("\ufeff\ufffe")", "\"\\uFEFF\\uFFFE\"\n"},
      {R"("'\t\"\\")", "\"'\\t\\\"\\\\\"\n"},
      // Printable line separators are quoted, not escaped.
      {R"("a\u2028b")", "'a\xE2\x80\xA8" "b'\n"},
  });
}

// Multi-line strings use a literal block whose chomping indicator matches the trailing newlines: -
// for none, no indicator for one, + for more. An explicit indent of 2 is added when the first line
// is empty or starts with a space, since the indent could not be inferred otherwise.
TEST(YamlMarshal, LiteralBlocks) {
  run_marshal_cases({
      {R"("l1\nl2")", "|-\n  l1\n  l2\n"},
      {R"("l1\n")", "|\n  l1\n"},
      {R"("l1\n\n")", "|+\n  l1\n\n"},
      {R"("\n")", "|2+\n\n"},
      {R"("\nl1")", "|2-\n\n  l1\n"},
      {R"(" l1\nl2")", "|2-\n   l1\n  l2\n"},
      {R"("a\n\nb")", "|-\n  a\n\n  b\n"},
      {R"("# x\n- y: z")", "|-\n  # x\n  - y: z\n"},
      // Trailing blanks and non-printable characters need double quotes.
      {R"("a \nb")", "\"a \\nb\"\n"},
      {R"("a\nb ")", "\"a\\nb \"\n"},
      {R"("a\n\tb")", "\"a\\n\\tb\"\n"},
      {R"("a\r\nb")", "\"a\\r\\nb\"\n"},
      // Nested blocks go two columns past their entry.
      {R"({"k": "l1\nl2"})", "k: |-\n  l1\n  l2\n"},
      {R"(["l1\nl2"])", "- |-\n  l1\n  l2\n"},
      {R"({"a": {"b": "x\ny"}})", "a:\n  b: |-\n    x\n    y\n"},
      {R"([["x\ny"]])", "- - |-\n    x\n    y\n"},
      {R"({"a": ["x\ny"]})", "a:\n- |-\n  x\n  y\n"},
  });
}

TEST(YamlMarshal, ExplicitKeys) {
  // A key is written in the explicit ? form when it spans lines or is longer than 128 characters:
  // 128 stays implicit and 129 switches. A collection value after an explicit key starts on the :
  // line and continues two columns in.
  const std::string long_key(129, 'k');
  const std::string longest_implicit(128, 'k');
  run_marshal_cases({
      {R"({"a\nb": 1})", "? |-\n  a\n  b\n: 1\n"},
      {"{\"" + long_key + "\": 1}", "? " + long_key + "\n: 1\n"},
      {"{\"" + longest_implicit + "\": 1}", longest_implicit + ": 1\n"},
      {R"({"a\nb": {"c": 1, "d": 2}})", "? |-\n  a\n  b\n: c: 1\n  d: 2\n"},
      {R"({"a\nb": [1, 2]})", "? |-\n  a\n  b\n: - 1\n  - 2\n"},
      {R"({"x": {"a\nb": "v"}})", "x:\n  ? |-\n    a\n    b\n  : v\n"},
      {R"({"a\tb": 1, "true": 2, "": 3})", "\"a\\tb\": 1\n'true': 2\n'': 3\n"},
  });
}

TEST(YamlMarshal, TextsReadBackUnchanged) {
  // Each text is used as a mapping value, a list item and a key, so every quoting path marshal can
  // choose is read back. The read-back value is compared with the compact JSON of the original
  // argument.
  const std::vector<std::string> texts = {
      "", "hello", "true", "1", "1.5", "0123", "+1", "-.inf", "~", "a: b", "it's", "'q'", " a", "a ", "- a", "?",
      "---", "a #b", "a\tb", "\"", "\\", "l1\nl2", "l1\n", "l1\n\n", "\n", "\n\n", " l1\nl2", "a\n\nb", "a \nb",
      "a\nb ", "\x01", "\x7f", "é\u0085", "\u00a0", "a\u2028b", "{a: 1}", "[1]", "# c", "@", "%YAML", "a\n  b", "  \n",
  };
  for (const std::string& text : texts) {
    const std::string value = R"({"k": )" + arg(text) + R"(, "l": [)" + arg(text) + "], " + arg(text) + ": 1}";
    const Result<std::string> yaml = call_builtin("yaml.marshal", {value});
    ASSERT_TRUE(yaml) << text;
    const Result<std::string> back = call_builtin("yaml.unmarshal", {*yaml});
    ASSERT_TRUE(back) << "«" << text << "» " << *yaml << ": " << back.error().message();
    const json::Result<nlohmann::json> expected = json::parse_value(value);
    ASSERT_TRUE(expected) << value;
    EXPECT_EQ(*back, json::to_compact(*expected)) << "«" << text << "» as " << *yaml;
  }
}

TEST(YamlMarshal, ArgumentDecoding) {
  // Duplicate keys within one object are refused during conversion, with the key and its position.
  // The same key in different objects is fine. A trailing comma fails conversion, and so do 128
  // nested arrays, even though unmarshal reads that depth.
  const Result<std::string> duplicate = call_builtin("yaml.marshal", {R"({"a": 1, "b": {"x\"y": 1, "x\"y": 2}})"});
  ASSERT_FALSE(duplicate);
  ASSERT_EQ(duplicate.error().chain().size(), 2u);
  EXPECT_EQ(duplicate.error().message(), "failed to convert first argument");
  EXPECT_TRUE(duplicate.error().chain()[1].starts_with(R"(duplicate entry with key "x\"y" at line 1 column )"))
      << duplicate.error().chain()[1];
  EXPECT_EQ(outcome(call_builtin("yaml.marshal", {R"({"a": {"a": 1}, "b": {"a": 2}})"})),
            json::to_text(std::string("a:\n  a: 1\nb:\n  a: 2\n")));
  EXPECT_EQ(outcome(call_builtin("yaml.marshal", {R"([1, ])"})), "error: failed to convert first argument");
  EXPECT_EQ(outcome(call_builtin("yaml.marshal", {repeated("[", 128) + repeated("]", 128)})),
            "error: failed to convert first argument");
}

}  // namespace
}  // namespace solvantrix::opawasm
