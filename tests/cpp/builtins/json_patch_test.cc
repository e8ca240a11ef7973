/*
 * Checks the json.patch builtin, which takes a document and a list of operations as JSON texts.
 * Operations apply in order. When one cannot be applied, the call returns an empty object rather
 * than an error, so most failure rows expect "{}". Errors come from a malformed argument, a wrong
 * argument count or an oversized result. The tests cover each operation, pointer parsing and
 * escapes, how test compares values, the members each operation needs, and the limit on values
 * built by copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// Both texts go to the builtin as written; any spacing in them does not reach the compact output.
struct Case {
  std::string object;    // JSON text
  std::string patch;     // JSON text
  std::string expected;  // result JSON text, or "error: " + message
};

// Each row runs on a fresh context, and the object and patch are printed so a failing row can be
// found.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin("json.patch", {c.object, c.patch})), c.expected)
        << "object " << c.object << " patch " << c.patch;
  }
}

TEST(JsonPatch, Add) {
  // An array index may equal the array length, or be "-", to append. An index past the end, or one
  // with a leading zero, a sign, an exponent or too many digits, leaves nothing applied. An empty
  // path replaces the whole document, while "/" names the key "".
  run_cases({
      {R"({"a": 1})", R"([{"op": "add", "path": "/b", "value": 2}])", R"({"a":1,"b":2})"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/a", "value": [3]}])", R"({"a":[3]})"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/b", "value": null}])", R"({"a":1,"b":null})"},
      {R"({"a": {}})", R"([{"op": "add", "path": "/a/b", "value": 1}])", R"({"a":{"b":1}})"},
      {R"({"a": 1})", R"([{"op": "add", "path": "", "value": "x"}])", R"("x")"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/", "value": 2}])", R"({"":2,"a":1})"},
      {"5", R"([{"op": "add", "path": "", "value": {"z": 1}}])", R"({"z":1})"},
      {"[1, 2]", R"([{"op": "add", "path": "/-", "value": 3}])", "[1,2,3]"},
      {"[1, 2]", R"([{"op": "add", "path": "/2", "value": 3}])", "[1,2,3]"},
      {"[1, 2]", R"([{"op": "add", "path": "/0", "value": 0}])", "[0,1,2]"},
      {"[1, 2]", R"([{"op": "add", "path": "/1", "value": 9}])", "[1,9,2]"},
      {"[1, 2]", R"([{"op": "add", "path": "/3", "value": 3}])", "{}"},
      {"[1, 2]", R"([{"op": "add", "path": "/01", "value": 3}])", "{}"},
      {"[1, 2]", R"([{"op": "add", "path": "/+1", "value": 3}])", "{}"},
      {"[1, 2]", R"([{"op": "add", "path": "/-1", "value": 3}])", "{}"},
      {"[1, 2]", R"([{"op": "add", "path": "/1e0", "value": 3}])", "{}"},
      {"[1, 2]", R"([{"op": "add", "path": "/99999999999999999999999", "value": 3}])", "{}"},
      {"[[1]]", R"([{"op": "add", "path": "/0/-", "value": 2}])", "[[1,2]]"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/x/y", "value": 2}])", "{}"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/a/b", "value": 2}])", "{}"},
      {R"({"a": 1})", R"([{"op": "add", "path": "b", "value": 2}])", "{}"},
  });
}

TEST(JsonPatch, PointerEscapes) {
  // "~1" stands for "/" and "~0" for "~", resolved within one segment, so "a~1b" is a single key;
  // any other tilde sequence is kept as written.
  run_cases({
      {R"({"a/b": 1})", R"([{"op": "test", "path": "/a~1b", "value": 1}])", R"({"a/b":1})"},
      {R"({"m~n": 1})", R"([{"op": "replace", "path": "/m~0n", "value": 2}])", R"({"m~n":2})"},
      // "~01" is "~1": the "~1" pass runs first and finds nothing.
      {R"({})", R"([{"op": "add", "path": "/~01", "value": 1}])", R"({"~1":1})"},
      {R"({})", R"([{"op": "add", "path": "/~2", "value": 1}])", R"({"~2":1})"},
      {R"({"": {"": 1}})", R"([{"op": "replace", "path": "//", "value": 2}])", R"({"":{"":2}})"},
  });
}

TEST(JsonPatch, RemoveAndReplace) {
  // Removing the root or "-" fails, as does replacing a missing member: unlike add, replace needs
  // the target to exist.
  run_cases({
      {R"({"a": 1, "b": 2})", R"([{"op": "remove", "path": "/a"}])", R"({"b":2})"},
      {R"({"a": 1})", R"([{"op": "remove", "path": "/x"}])", "{}"},
      {R"({"a": 1})", R"([{"op": "remove", "path": ""}])", "{}"},
      {"[1, 2, 3]", R"([{"op": "remove", "path": "/1"}])", "[1,3]"},
      {"[1, 2, 3]", R"([{"op": "remove", "path": "/3"}])", "{}"},
      {"[1, 2, 3]", R"([{"op": "remove", "path": "/-"}])", "{}"},
      {R"({"a": [1, {"b": 2}]})", R"([{"op": "remove", "path": "/a/1/b"}])", R"({"a":[1,{}]})"},
      {R"({"a": 1})", R"([{"op": "replace", "path": "", "value": 5}])", "5"},
      {R"({"a": 1})", R"([{"op": "replace", "path": "/a", "value": {"x": 1}}])", R"({"a":{"x":1}})"},
      {R"({"a": 1})", R"([{"op": "replace", "path": "/b", "value": 2}])", "{}"},
      {"[1, 2]", R"([{"op": "replace", "path": "/1", "value": 5}])", "[1,5]"},
      {"[1, 2]", R"([{"op": "replace", "path": "/2", "value": 5}])", "{}"},
      {"[1, 2]", R"([{"op": "replace", "path": "/-", "value": 5}])", "{}"},
  });
}

TEST(JsonPatch, MoveAndCopy) {
  // A move into its own child fails, and a move onto its own path leaves the document as it was. A
  // move removes first, so moving element 0 to "-" appends to [2, 3]. A copy takes the value
  // before inserting it, so copying /a into /a/- nests the old [1].
  run_cases({
      {R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a", "path": "/a/c"}])", "{}"},
      {R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a", "path": "/ab"}])", R"({"ab":{"b":1}})"},
      {R"({"a": 1})", R"([{"op": "move", "from": "/a", "path": "/a"}])", R"({"a":1})"},
      {R"({"a": 1})", R"([{"op": "move", "from": "/x", "path": "/y"}])", "{}"},
      {R"({"a": 1})", R"([{"op": "move", "from": "", "path": "/y"}])", "{}"},
      {R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a/b", "path": "/c"}])", R"({"a":{},"c":1})"},
      {"[1, 2, 3]", R"([{"op": "move", "from": "/0", "path": "/-"}])", "[2,3,1]"},
      {R"({"a": [1]})", R"([{"op": "copy", "from": "/a", "path": "/b"}])", R"({"a":[1],"b":[1]})"},
      {R"({"a": [1]})", R"([{"op": "copy", "from": "/a", "path": "/a/-"}])", R"({"a":[1,[1]]})"},
      {R"({"a": 1})", R"([{"op": "copy", "from": "", "path": "/b"}])", R"({"a":1,"b":{"a":1}})"},
      {R"({"a": 1})", R"([{"op": "copy", "from": "/x", "path": "/b"}])", "{}"},
  });
}

TEST(JsonPatch, TestComparesStructurallyAndByNumberKind) {
  // Integers and floats differ even at equal value, while 1.0 and 1.00 match. A bare -0 compares
  // as a float, so it equals 0.0 but not the integer 0. Object member order does not matter but
  // array order does, and a missing path fails even against null.
  run_cases({
      {R"({"n": 1})", R"([{"op": "test", "path": "/n", "value": 1}])", R"({"n":1})"},
      {R"({"n": 1})", R"([{"op": "test", "path": "/n", "value": 1.0}])", "{}"},
      {R"({"n": 1.0})", R"([{"op": "test", "path": "/n", "value": 1}])", "{}"},
      {R"({"n": 1.0})", R"([{"op": "test", "path": "/n", "value": 1.00}])", R"({"n":1.0})"},
      {R"({"n": 0.0})", R"([{"op": "test", "path": "/n", "value": -0}])", R"({"n":0.0})"},
      {R"({"n": 0})", R"([{"op": "test", "path": "/n", "value": -0}])", "{}"},
      {R"({"n": -5})", R"([{"op": "test", "path": "/n", "value": -5}])", R"({"n":-5})"},
      {R"({"n": 1})", R"([{"op": "test", "path": "/n", "value": "1"}])", "{}"},
      {R"({"n": null})", R"([{"op": "test", "path": "/n", "value": null}])", R"({"n":null})"},
      {R"({"n": null})", R"([{"op": "test", "path": "/n", "value": false}])", "{}"},
      {R"({"a": 1, "b": [1, {"c": "x"}]})", R"([{"op": "test", "path": "", "value": {"b": [1, {"c": "x"}], "a": 1}}])",
       R"({"a":1,"b":[1,{"c":"x"}]})"},
      {R"({"b": [1, 2]})", R"([{"op": "test", "path": "/b", "value": [2, 1]}])", "{}"},
      {R"({"b": {"x": 1}})", R"([{"op": "test", "path": "/b", "value": {"x": 1, "y": 2}}])", "{}"},
      {R"({"b": {"x": 1}})", R"([{"op": "test", "path": "/b", "value": {"y": 1}}])", "{}"},
      {R"({"a": 1})", R"([{"op": "test", "path": "/x", "value": null}])", "{}"},
  });
}

TEST(JsonPatch, SequencesAndFailures) {
  // An empty patch returns the document unchanged, null included.
  run_cases({
      {R"({"a": 1})", "[]", R"({"a":1})"},
      {"null", "[]", "null"},
      {R"({"a": 1})",
       R"([{"op": "add", "path": "/b", "value": 2}, {"op": "move", "from": "/b", "path": "/c"},
           {"op": "test", "path": "/c", "value": 2}])",
       R"({"a":1,"c":2})"},
      // A failure discards what earlier operations did.
      {R"({"a": 1})", R"([{"op": "add", "path": "/b", "value": 2}, {"op": "remove", "path": "/x"}])", "{}"},
      {R"({"a": 1})", R"([{"op": "remove", "path": "/a"}, {"op": "remove", "path": "/a"}])", "{}"},
  });
}

TEST(JsonPatch, AcceptedOperationShapes) {
  run_cases({
      // Members in any order, unknown members ignored, as are members that
      // the operation does not use, whatever their type.
      {R"({})", R"([{"value": 1, "path": "/a", "op": "add"}])", R"({"a":1})"},
      {R"({"a": 1})", R"([{"op": "remove", "path": "/a", "value": {}, "from": 7, "extra": [1]}])", "{}"},
      {R"({"a": 1, "b": 2})", R"([{"op": "remove", "path": "/a", "from": 7, "comment": "x"}])", R"({"b":2})"},
      {R"({"a": 1})", R"([{"op": "copy", "from": "/a", "path": "/b", "value": "ignored"}])", R"({"a":1,"b":1})"},
  });
}

// Copying the whole document into itself grows it geometrically: a patch
// of about a kilobyte would otherwise build gigabytes.
TEST(JsonPatch, BoundsWhatCopiesBuild) {
  // Builds a patch of count operations that copy the whole document, alternately into /a and /b,
  // so each copy holds the one before.
  const auto self_copies = [](int count) {
    std::string patch = "[";
    for (int i = 0; i < count; ++i) {
      patch += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":")" + (i % 2 ? "/b" : "/a") + "\"}";
    }
    return patch + "]";
  };
  ASSERT_LT(self_copies(30).size(), std::size_t{1200});
  // Each copy roughly doubles the document, so ten copies stay small while thirty pass the limit.
  EXPECT_EQ(outcome(call_builtin("json.patch", {R"({"a": 1, "b": 2})", self_copies(30)})),
            "error: result too large: more than 64 MiB");
  EXPECT_TRUE(call_builtin("json.patch", {R"({"a": 1, "b": 2})", self_copies(10)}));

  // The limit is 64 MiB of values copied; the arguments are not counted.
  const std::string object = R"({"a": ")" + std::string(std::size_t{20} << 20, 'x') + "\"}";
  // Three copies of the 20 MiB string build 60 MiB, which is under the limit; a fourth makes 80
  // MiB.
  std::string patch = "[";
  for (const char* to : {"/b", "/c", "/d"}) {
    patch += std::string(patch.size() > 1 ? "," : "") + R"({"op": "copy", "from": "/a", "path": ")" + to + "\"}";
  }
  Result<std::string> three = call_builtin("json.patch", {object, patch + "]"});
  ASSERT_TRUE(three);
  // Four members, each 20 MiB plus six characters for the quoted key, the colon and the value
  // quotes, and five more for the braces and three commas.
  EXPECT_EQ(three->size(), 4 * ((std::size_t{20} << 20) + 6) + 5);
  patch += R"(,{"op": "copy", "from": "/a", "path": "/f"}])";
  EXPECT_EQ(outcome(call_builtin("json.patch", {object, patch})), "error: result too large: more than 64 MiB");
  // A move builds nothing new, and added and replacing values are in the
  // patch already, however large.
  EXPECT_TRUE(call_builtin("json.patch", {object, R"([{"op": "move", "from": "/a", "path": "/z"}])"}));
  // At 65 MiB this is above the limit on its own, yet it is accepted because it arrives in the
  // patch.
  const std::string large(std::size_t{65} << 20, 'y');
  Result<std::string> added = call_builtin(
      "json.patch", {object, R"([{"op": "add", "path": "/e", "value": ")" + large +
                                 R"("}, {"op": "replace", "path": "/a", "value": ")" + large + "\"}]"});
  ASSERT_TRUE(added) << added.error().message();
  // Two members, "a" replaced and "e" added, each with six characters around its string, plus the
  // braces and one comma.
  EXPECT_EQ(added->size(), 2 * (large.size() + 6) + 3);
}

TEST(JsonPatch, MalformedPatchesFailInTheAdapter) {
  // Each expected text is the start of the conversion cause; the position of the failure follows
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"op": "add"})", "invalid type: map, expected a sequence"},
      {R"("[]")", R"(invalid type: string "[]", expected a sequence)"},
      {"[1]", "invalid type: integer `1`, expected a JSON Patch operation"},
      {R"([{"path": "/a"}])", "missing field `op`"},
      {R"([{"op": "frobnicate", "path": "/a"}])",
       "unknown variant `frobnicate`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"},
      {R"([{"op": "Add", "path": "/a", "value": 1}])",
       "unknown variant `Add`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"},
      {R"([{"op": 1, "path": "/a"}])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"op": "add", "op": "add", "path": "/a", "value": 1}])", "duplicate field `op`"},
      {R"([{"op": "add", "path": "/a"}])", "missing field `value`"},
      {R"([{"op": "test", "value": 1}])", "missing field `path`"},
      {R"([{"op": "remove"}])", "missing field `path`"},
      {R"([{"op": "move", "path": "/a"}])", "missing field `from`"},
      {R"([{"op": "copy", "from": "/a"}])", "missing field `path`"},
      {R"([{"op": "remove", "path": 1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"op": "copy", "from": null, "path": "/a"}])", "invalid type: null, expected a string"},
      {R"([{"op": "remove", "path": "/a", "path": "/b"}])", "duplicate field `path`"},
      {R"([{"op": "remove", "path": "/a"}, {"op": "nope"}])",
       "unknown variant `nope`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"},
      {R"([{"op": "remove", "path": "/a"},])", "trailing comma"},
  };
  // Each malformed patch goes with an empty object, which is valid, so only the second argument
  // fails.
  for (const auto& [patch, cause] : cases) {
    const Result<std::string> result = call_builtin("json.patch", {"{}", patch});
    ASSERT_FALSE(result) << patch;
    // Malformed patches are errors, not "{}": the adapter's message comes first and the parser's
    // cause second.
    ASSERT_EQ(result.error().chain().size(), 2u) << patch;
    EXPECT_EQ(result.error().message(), "failed to convert second argument") << patch;
    EXPECT_TRUE(result.error().chain()[1].starts_with(cause + " at line ")) << patch << ": "
                                                                            << result.error().chain()[1];
  }
  EXPECT_EQ(outcome(call_builtin("json.patch", {"{", "[]"})), "error: failed to convert first argument");
  // With one argument, the count check fails before either text is read.
  EXPECT_EQ(outcome(call_builtin("json.patch", {"{}"})), "error: invalid arguments");
}

}  // namespace
}  // namespace solvantrix::opawasm
