/*
 * Exercises the builtin adapter, the evaluation context, tracing spans and the name registry.
 * Functions wrapped with builtins::wrap are called with argument JSON texts. The adapter checks
 * the count and converts each text to its parameter type, then calls the function and serialises
 * the result, passing the context first when the function takes one. The context tests cover its
 * fixed per-evaluation time and its JSON-keyed cache.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "common/tracing.h"
#include "opawasm/builtins/mod.h"
#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"

namespace solvantrix::opawasm {
namespace {

using builtins::Builtin;

// Counts calls that reached add or failing, which proves that a refused call never reached the
// function.
int g_calls = 0;

Result<std::int64_t> add(std::int64_t a, std::int32_t b) {
  ++g_calls;
  return a + b;
}
Result<std::string> failing(std::string text) {
  ++g_calls;
  return std::unexpected(Error::with_cause("outer " + text, Error("inner")));
}
nlohmann::json echo(nlohmann::json value) { return value; }
std::int64_t epoch_seconds(EvaluationContext& context) {
  return std::chrono::duration_cast<std::chrono::seconds>(context.now().time_since_epoch()).count();
}
std::future<Result<std::string>> later(std::string text) {
  std::promise<Result<std::string>> p;
  p.set_value(text + "!");
  return p.get_future();
}

Result<std::string> call(const Builtin& b, std::vector<std::string> args) {
  DefaultContext context;
  return b.call(context, args);
}

TEST(BuiltinAdapter, ArityAndArgumentConversion) {
  auto b = builtins::wrap<&add>();
  g_calls = 0;
  // The count is checked before any conversion, so three unparsable texts still give the arity
  // error. Non-integers, exponents, trailing text, -0 and values above the i32 range all fail
  // conversion.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"1"}, "invalid arguments"},
      {{"1", "2", "3"}, "invalid arguments"},
      {{"x", "y", "z"}, "invalid arguments"},
      {{"1.5", "2"}, "failed to convert first argument"},
      {{"x", "y"}, "failed to convert first argument"},
      {{"1", "2147483648"}, "failed to convert second argument"},
      {{"1", "1e3"}, "failed to convert second argument"},
      {{"1", "2 3"}, "failed to convert second argument"},
      {{"-0", "2"}, "failed to convert first argument"},
  };
  for (const auto& [args, message] : failures) {
    Result<std::string> r = call(*b, args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(g_calls, 0);
  Result<std::string> bad = call(*b, {"1", "\"2\""});
  // The adapter's message comes first and the parser's cause second, with its line and column in
  // the argument text.
  ASSERT_EQ(bad.error().chain().size(), 2u);
  EXPECT_EQ(bad.error().chain()[1], "invalid type: string \"2\", expected i32 at line 1 column 3");

  // Surrounding whitespace is accepted, and 2147483648 fits the int64 first parameter: 2147483648
  // + (-2) = 2147483646.
  Result<std::string> ok = call(*b, {" 2147483648 ", "\n-2\t"});
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(*ok, "2147483646");
  EXPECT_EQ(g_calls, 1);
}

TEST(BuiltinAdapter, ErrorsPassUnchangedAndResultsAreCompact) {
  auto f = builtins::wrap<&failing>();
  Result<std::string> r = call(*f, {"\"a\""});
  ASSERT_FALSE(r);
  // A builtin's own error chain passes through, with no adapter message added.
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"outer a", "inner"}));

  auto e = builtins::wrap<&echo>();
  Result<std::string> out = call(*e, {R"( { "b" : [1, 2.0, -0], "a" : null } )"});
  ASSERT_TRUE(out);
  // Output is compact with object keys sorted. A -0 is read as a float and written back as -0.0,
  // while 2.0 keeps its fraction.
  EXPECT_EQ(*out, R"({"a":null,"b":[1,2.0,-0.0]})");
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  // Nesting of 127 arrays converts, while 128 is refused as a conversion failure.
  EXPECT_TRUE(call(*e, {deep127}));
  EXPECT_EQ(call(*e, {deep128}).error().message(), "failed to convert first argument");

  auto a = builtins::wrap<&later>();
  EXPECT_EQ(*call(*a, {"\"x\""}), "\"x!\"");
}

TEST(BuiltinAdapter, ContextIsPassedFirst) {
  auto b = builtins::wrap<&epoch_seconds>();
  DefaultContext context;
  // The context parameter takes no argument text. Before evaluation_start the clock stands at the
  // epoch, so the seconds are 0.
  EXPECT_EQ(*b->call(context, {}), "0");
  context.evaluation_start();
  EXPECT_NE(*b->call(context, {}), "0");
  EXPECT_EQ(b->call(context, std::vector<std::string>{"1"}).error().message(), "invalid arguments");
}

TEST(EvaluationContext, TimeIsFixedPerEvaluation) {
  DefaultContext context;
  EXPECT_EQ(context.now().time_since_epoch().count(), 0);
  context.evaluation_start();
  const EvaluationTime first = context.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Time is captured at evaluation_start, so sleeping leaves now() unchanged until the next start.
  EXPECT_EQ(context.now(), first);
  context.evaluation_start();
  EXPECT_GT(context.now(), first);
}

TEST(EvaluationContext, CacheKeysAreCompactJsonTexts) {
  DefaultContext context;
  ASSERT_TRUE(context.cache_set(std::tuple<std::string, std::int64_t>{"k", 3}, std::int64_t{42}));
  // A tuple and a vector of JSON values with the same compact JSON text name the same entry.
  Result<std::optional<std::int64_t>> same = context.cache_get<std::int64_t>(std::vector<nlohmann::json>{"k", 3});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value_or(-1), 42);

  ASSERT_TRUE(context.cache_set(std::string("k"), std::int64_t{1}));
  ASSERT_TRUE(context.cache_set(std::string("k"), std::int64_t{2}));
  EXPECT_EQ(context.cache_get<std::int64_t>(std::string("k"))->value_or(-1), 2);

  // Reading with the wrong type is an error and leaves the stored value in place, as the next line
  // shows.
  EXPECT_FALSE(context.cache_get<std::string>(std::string("k")));  // wrong shape
  EXPECT_EQ(context.cache_get<std::int64_t>(std::string("k"))->value_or(-1), 2);

  ASSERT_TRUE(context.cache_set(std::string("null"), nlohmann::json(nullptr)));
  Result<std::optional<std::int64_t>> null_value = context.cache_get<std::int64_t>(std::string("null"));
  ASSERT_TRUE(null_value);
  EXPECT_FALSE(*null_value);

  context.evaluation_start();
  EXPECT_FALSE(*context.cache_get<std::int64_t>(std::string("k")));
}

class RecordingSubscriber final : public tracing::Subscriber {
 public:
  bool enabled(tracing::Level, std::string_view) const override { return true; }
  void span_enter(tracing::Level, std::string_view target, std::string_view name,
                  const std::vector<tracing::Field>& fields) override {
    std::string text = std::string(target) + " " + std::string(name);
    for (const auto& f : fields) text += " " + f.name + "=" + f.value;
    spans.push_back(text);
  }
  void span_exit(std::string_view, std::string_view) override {}
  void event(tracing::Level level, std::string_view, std::string_view, const std::vector<tracing::Field>& fields) override {
    // Only error events are kept, recorded by the value of their first field.
    if (level == tracing::Level::Error) errors.push_back(fields.at(0).value);
  }
  std::vector<std::string> spans;
  std::vector<std::string> errors;
};

TEST(BuiltinFrame, SpansAndErrorEvents) {
  RecordingSubscriber subscriber;
  // The subscriber is global, so it is reset below, before the local recorder goes out of scope.
  tracing::set_subscriber(&subscriber);
  DefaultContext context;
  const auto run = [&](std::string_view name, std::vector<std::string> args) {
    auto b = builtins::resolve(name);
    EXPECT_TRUE(b) << name;
    return (*b)->call(context, args);
  };
  (void)run("base64url.encode_no_pad", {"\"a\\\"b\""});
  (void)run("rand.intn", {"\"x\"", "3"});
  (void)run("regex.find_n", {"\"p\"", "\"v\"", "2"});
  (void)run("regex.find_n", {"1", "\"v\"", "2"});  // refused by the adapter: no span
  (void)run("urlquery.encode_object", {R"({"a":"x","b":["y","z"]})"});
  tracing::set_subscriber(nullptr);

  // Field values appear as JSON texts, so the base64url string keeps its quotes and its escaped
  // quote.
  EXPECT_EQ(subscriber.spans,
            (std::vector<std::string>{
                R"(solvantrix::opawasm::builtins::impls::base64url encode_no_pad x="a\"b")",
                R"(solvantrix::opawasm::builtins::impls::rand rand.intn str="x" n=3)",
                R"(solvantrix::opawasm::builtins::impls::regex regex.find_n pattern="p" value="v" number=2)",
                R"(solvantrix::opawasm::builtins::impls::urlquery urlquery.encode_object x={"a": "x", "b": ["y", "z"]})",
            }));
  EXPECT_EQ(subscriber.errors, std::vector<std::string>{"not implemented"});
}

TEST(Registry, ResolvesExactNamesOnly) {
  // The registry holds 75 entries, and each one resolves by its own name.
  EXPECT_EQ(builtins::registry().size(), 75u);
  for (const builtins::RegistryEntry& entry : builtins::registry()) {
    EXPECT_TRUE(builtins::resolve(entry.name)) << entry.name;
  }
  // A change of case, surrounding spaces, a prefix or an extra character all miss: names must
  // match exactly.
  for (std::string_view name : {"", "time.now_n", "Time.now_ns", " time.now_ns", "time.now_ns ", "time.now_nss"}) {
    Result<std::unique_ptr<Builtin>> r = builtins::resolve(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"unknown builtin"});
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
