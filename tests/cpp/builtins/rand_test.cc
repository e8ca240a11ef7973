#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

std::int64_t draw(DefaultContext& context, const std::string& str_json, const std::string& n_json) {
  Result<std::string> r = call_builtin(context, "rand.intn", {str_json, n_json});
  EXPECT_TRUE(r) << r.error().full_text();
  if (!r) return -1;
  return std::stoll(*r);
}

TEST(RandIntn, ZeroNegativeAndOne) {
  DefaultContext context;
  context.evaluation_start();
  EXPECT_EQ(outcome(call_builtin(context, "rand.intn", {R"("x")", "0"})), "0");
  EXPECT_EQ(outcome(call_builtin(context, "rand.intn", {R"("")", "0"})), "0");
  EXPECT_EQ(outcome(call_builtin(context, "rand.intn", {R"("x")", "-1"})),
            "error: rand.intn: n must be a positive integer");
  EXPECT_EQ(outcome(call_builtin(context, "rand.intn", {R"("x")", "-9223372036854775808"})),
            "error: rand.intn: n must be a positive integer");
  // Neither n = 0 nor a refused n touches the cache.
  EXPECT_TRUE(context.cache.empty());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(outcome(call_builtin(context, "rand.intn", {"\"s" + std::to_string(i) + "\"", "1"})), "0");
  }
}

TEST(RandIntn, SameArgumentsGiveTheSameNumberWithinAnEvaluation) {
  DefaultContext context;
  context.evaluation_start();
  const std::int64_t first = draw(context, R"("x")", "10");
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 10);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(draw(context, R"("x")", "10"), first);
  // The draw is kept under the compact JSON text of ["rand", str, n].
  ASSERT_EQ(context.cache.count(R"(["rand","x",10])"), 1u);
  EXPECT_EQ(context.cache.at(R"(["rand","x",10])"), first);

  // Another str or another n keys its own entry.
  draw(context, R"("y")", "10");
  draw(context, R"("x")", "11");
  EXPECT_EQ(context.cache.size(), 3u);

  // The cached value is what is returned, whatever it is.
  context.cache[R"(["rand","x",10])"] = 7;
  EXPECT_EQ(draw(context, R"("x")", "10"), 7);

  // A cached value that is no integer is the cache's failure, passed on.
  context.cache[R"(["rand","x",10])"] = "seven";
  Result<std::string> broken = call_builtin(context, "rand.intn", {R"("x")", "10"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid type: string \"seven\", expected i64"))
      << broken.error().message();
  EXPECT_EQ(context.cache.at(R"(["rand","x",10])"), "seven");
}

TEST(RandIntn, QuotesInStrAreEscapedInTheKey) {
  DefaultContext context;
  context.evaluation_start();
  context.cache[R"(["rand","a\",\"b",10])"] = 3;
  // A naive key would be ["rand","a","b",10] for both of these.
  context.cache[R"(["rand","a","b",10])"] = 4;
  EXPECT_EQ(draw(context, R"("a\",\"b")", "10"), 3);
  EXPECT_EQ(context.cache.size(), 2u);
}

TEST(RandIntn, ANewEvaluationDrawsAnew) {
  DefaultContext context;
  context.evaluation_start();
  std::set<std::int64_t> seen;
  for (int evaluation = 0; evaluation < 50; ++evaluation) {
    context.evaluation_start();
    EXPECT_TRUE(context.cache.empty());
    const std::int64_t value = draw(context, R"("x")", "1000000");
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 1000000);
    seen.insert(value);
  }
  // 50 draws from a million values: a repeat is possible, a constant is not.
  EXPECT_GT(seen.size(), 40u);
}

TEST(RandIntn, DrawsCoverTheWholeRange) {
  DefaultContext context;
  std::set<std::int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    context.evaluation_start();
    seen.insert(draw(context, R"("x")", "4"));
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{0, 1, 2, 3}));

  std::int64_t above_half = 0;
  for (int i = 0; i < 64; ++i) {
    context.evaluation_start();
    const std::int64_t v = draw(context, R"("x")", "9223372036854775807");
    EXPECT_GE(v, 0);
    EXPECT_LT(v, INT64_MAX);
    if (v > INT64_MAX / 2) ++above_half;
  }
  // A draw confined to a smaller type would never land in the upper half.
  EXPECT_GT(above_half, 0);
  EXPECT_LT(above_half, 64);
}

TEST(RandIntn, AdapterChecksArguments) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{R"("x")", "1.5"}, "error: failed to convert second argument"},
      {{R"("x")", "1e3"}, "error: failed to convert second argument"},
      {{R"("x")", "-0"}, "error: failed to convert second argument"},
      {{R"("x")", "9223372036854775808"}, "error: failed to convert second argument"},
      {{R"("x")", R"("3")"}, "error: failed to convert second argument"},
      {{"1", "3"}, "error: failed to convert first argument"},
      {{"1", "1.5"}, "error: failed to convert first argument"},
      {{R"("x")"}, "error: invalid arguments"},
      {{R"("x")", "3", "3"}, "error: invalid arguments"},
  };
  for (const auto& [args, expected] : cases) {
    DefaultContext context;
    EXPECT_EQ(outcome(call_builtin(context, "rand.intn", args)), expected) << ::testing::PrintToString(args);
    EXPECT_TRUE(context.cache.empty());
  }
  Result<std::string> three = call_builtin("rand.intn", {R"("x")", "3"});
  ASSERT_TRUE(three) << three.error().full_text();
  EXPECT_TRUE(*three == "0" || *three == "1" || *three == "2") << *three;
}

}  // namespace
}  // namespace solvantrix::opawasm
