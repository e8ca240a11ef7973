/*
 * Runs builtin_calls.wat through Policy on both host ABI paths and checks the bridge between guest
 * and host builtins. The checks cover the results and failures of each call, which blocks the
 * bridge frees in guest memory, the logged events and spans, and one evaluation time shared by all
 * calls of an evaluation. It also covers the reporting of a result the guest cannot parse,
 * building LoadedBuiltins from a name map, and BuiltinCell's single publication. Each
 * parameterised test loads its own Policy in SetUp, and every evaluation goes through the
 * fixture's evaluate helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/context.h"
#include "opawasm/loaded_builtins.h"
#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;
using ::testing::HasSubstr;

// The exact text of the module's minor-version export; testing::edited finds and replaces this
// string, so it must match the source byte for byte.
const std::string kMinor = R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))";

// builtin_calls.wat on the one-call path (1.2) or the context path (1.0).
class BuiltinCalls : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::string source = testing::module_source("builtin_calls.wat");
    // Parameter 0 rewrites the exported minor version to 0; parameter 2 leaves the source as it
    // is.
    if (GetParam() == 0) {
      source = testing::edited(
          source, {Edit{kMinor, R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 0)))"}});
    }
    Result<Policy> loaded = testing::load(store_, source);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    // Kept in an optional because Policy is only made by a load that can fail, after the fixture
    // is built.
    policy_.emplace(std::move(*loaded));
  }

  Result<nlohmann::json> evaluate(std::string_view entrypoint, const nlohmann::json& input) {
    Result<nlohmann::json> result = policy_->evaluate(store_, entrypoint, input);
    if (!result) return result;
    // The evaluation returns an array of result sets; the tests look only at the "result" field of
    // the first.
    return (*result)[0]["result"];
  }

  // Reads the guest word at testing::kFreeCount; tests compare it before and after an evaluation
  // to count frees.
  std::int32_t frees() { return testing::guest_word(store_, policy_->runtime().memory, testing::kFreeCount); }

  engine::Store store_;
  std::optional<Policy> policy_;
};

// Names the instances v1_0 and v1_2 after the minor version each one runs.
INSTANTIATE_TEST_SUITE_P(Paths, BuiltinCalls, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "v1_" + std::to_string(info.param); });

TEST_P(BuiltinCalls, ServesEveryArity) {
  struct Case {
    std::string entrypoint;
    nlohmann::json input;
    std::function<void(const nlohmann::json&)> check;
  };
  const std::vector<Case> cases = {
      {"hex", "hello", [](const nlohmann::json& r) { EXPECT_EQ(r, "68656c6c6f"); }},
      {"hmac", "hello",
       [](const nlohmann::json& r) {
         EXPECT_EQ(r, "9307b3b915efb5171ff14d8cb55fbcc798c6c0ef1456d66ded1a6aa723a58b7b");
       }},
      {"add_date", 0, [](const nlohmann::json& r) { EXPECT_EQ(r, 36892800000000000); }},
      {"now", nullptr,
       [](const nlohmann::json& r) { EXPECT_TRUE(r.is_number_integer() && r.get<std::int64_t>() > 0); }},
      {"runtime", nullptr, [](const nlohmann::json& r) { EXPECT_TRUE(r.is_object() && r.contains("env")) << r; }},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> result = evaluate(c.entrypoint, c.input);
    ASSERT_TRUE(result) << c.entrypoint << ": " << result.error().full_text();
    c.check(*result);
  }
}

// A failing builtin call stops the guest and the evaluation fails with the
// bridge's error, unchanged; the policy serves the next evaluation.
TEST_P(BuiltinCalls, FailuresEndTheEvaluationWithTheirMessage) {
  struct Case {
    std::string entrypoint;
    nlohmann::json input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"find_n", "aaa", "not implemented"},
      {"hmac_one_arg", "hello", "invalid arguments"},
      {"hex", 5, "failed to convert first argument"},
      {"unknown_id", nullptr, "unknown builtin id 7"},
      {"negative_id", nullptr, "unknown builtin id -3"},
      {"abort", nullptr, "policy aborted"},
      {"abort_invalid_utf8", nullptr, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"abort_unterminated", nullptr, "malformed string"},
      {"print_negative", nullptr, "invalid address"},
  };
  // Each failing case is followed by a plain "hex" evaluation, which must still give "6f6b", so a
  // failure never leaves the policy unusable.
  for (const Case& c : cases) {
    Result<nlohmann::json> result = evaluate(c.entrypoint, c.input);
    ASSERT_FALSE(result) << c.entrypoint;
    EXPECT_EQ(result.error().message(), c.message) << c.entrypoint;

    Result<nlohmann::json> next = evaluate("hex", "ok");
    ASSERT_TRUE(next) << "after " << c.entrypoint << ": " << next.error().full_text();
    EXPECT_EQ(*next, "6f6b");
  }
}

TEST_P(BuiltinCalls, BuiltinErrorsKeepTheirChain) {
  Result<nlohmann::json> result = evaluate("hex", 5);
  ASSERT_FALSE(result);
  // The first link holds the message checked elsewhere; the second keeps the cause from the
  // builtin's own conversion.
  ASSERT_GE(result.error().chain().size(), 2u);
  EXPECT_THAT(result.error().chain()[1], HasSubstr("invalid type"));
}

// The bridge frees exactly the block of each builtin result; only the
// context path also frees the input's text block.
TEST_P(BuiltinCalls, FreesOnlyTheResultBlockOfEachCall) {
  // On v1_0 each evaluation frees one more block, the input's text; for "hex" that makes 1 + 1 = 2
  // frees there and 1 on v1_2.
  const std::int32_t input_frees = GetParam() == 0 ? 1 : 0;
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"hex", 1}, {"hmac", 1}, {"now_twice", 2}, {"abort", 0}};
  for (const auto& [entrypoint, builtin_frees] : cases) {
    const std::int32_t before = frees();
    (void)evaluate(entrypoint, "x");
    EXPECT_EQ(frees() - before, input_frees + builtin_frees) << entrypoint;
  }
}

TEST_P(BuiltinCalls, WritesResultsLargerThanMemoryBack) {
  // Hex doubles the length: 150,000 bytes of 'z' give 300,000 characters, each 'z' becoming "7a".
  const std::string big(150'000, 'z');
  Result<nlohmann::json> result = evaluate("hex", big);
  ASSERT_TRUE(result) << result.error().full_text();
  ASSERT_TRUE(result->is_string());
  EXPECT_EQ(result->get<std::string>().size(), 2 * big.size());
  EXPECT_EQ(result->get<std::string>().substr(0, 4), "7a7a");
}

// Builtins of one evaluation see one evaluation time; the next evaluation
// starts afresh.
TEST_P(BuiltinCalls, EvaluationTimeIsFixedWithinAnEvaluation) {
  Result<nlohmann::json> first = evaluate("now_twice", nullptr);
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], (*first)[1]);
  // A lower bound that rules out a zero or unset clock.
  EXPECT_GT((*first)[0].get<std::int64_t>(), 1'600'000'000'000'000'000);
  Result<nlohmann::json> second = evaluate("now_twice", nullptr);
  ASSERT_TRUE(second);
  // The second evaluation takes a new time, which may equal but never precede the first.
  EXPECT_GE((*second)[0].get<std::int64_t>(), (*first)[0].get<std::int64_t>());
}

TEST_P(BuiltinCalls, AbortAndPrintAreLogged) {
  testing::RecordingSubscriber recorder;
  Result<nlohmann::json> printed = evaluate("print", "echoed");
  ASSERT_TRUE(printed) << printed.error().full_text();
  EXPECT_EQ(*printed, "echoed");
  std::vector<testing::RecordedEvent> infos;
  for (const testing::RecordedEvent& e : recorder.events_at(tracing::Level::Info)) {
    if (e.target == "solvantrix::opawasm::policy") infos.push_back(e);
  }
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "opa_print: hello from the policy");

  recorder.clear();
  // The innermost span of the funcs error is the guest export that was running, which differs by
  // path.
  const std::string eval_export = GetParam() == 0 ? "eval" : "opa_eval";
  ASSERT_FALSE(evaluate("abort_invalid_utf8", nullptr));
  std::vector<std::string> errors;
  for (const testing::RecordedEvent& e : recorder.events_at(tracing::Level::Error)) {
    if (e.target == "solvantrix::opawasm::policy") {
      errors.push_back(e.message);
    } else {
      EXPECT_EQ(e.target, "solvantrix::opawasm::funcs");
      EXPECT_EQ(e.field("error"), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
      ASSERT_FALSE(e.spans.empty());
      EXPECT_EQ(e.spans.back(), eval_export);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{"opa_abort: bad \xEF\xBF\xBD\xEF\xBF\xBD byte"});
  // Exactly two error events: the policy's abort message and the funcs error with the same text.
  EXPECT_EQ(recorder.events_at(tracing::Level::Error).size(), 2u);

  // An unreadable abort message emits no abort event.
  recorder.clear();
  ASSERT_FALSE(evaluate("abort_unterminated", nullptr));
  for (const testing::RecordedEvent& e : recorder.events_at(tracing::Level::Error)) {
    EXPECT_NE(e.target, "solvantrix::opawasm::policy") << e.message;
  }
}

// One dump per argument (none for a builtin of no arguments), the call,
// then the result's way back.
TEST_P(BuiltinCalls, BuiltinCallsRunInNamedSpans) {
  struct Case {
    std::string entrypoint;
    nlohmann::json input;
    std::string builtin;
    std::size_t arguments;
  };
  const std::vector<Case> cases = {
      {"hmac", "x", "crypto.hmac.sha256", 2},
      {"now", nullptr, "time.now_ns", 0},
      {"add_date", 0, "time.add_date", 4},
  };
  // Spans outside this list are dropped, so other tracing around an evaluation does not upset the
  // comparison.
  const std::vector<std::string> bridge_spans = {"builtin",    "builtin.call",   "opa_json_dump",
                                                 "opa_malloc", "opa_json_parse", "opa_free"};
  for (const Case& c : cases) {
    testing::RecordingSubscriber recorder;
    ASSERT_TRUE(evaluate(c.entrypoint, c.input)) << c.entrypoint;
    std::vector<std::string> names;
    for (const auto& span : recorder.spans()) {
      if (std::find(bridge_spans.begin(), bridge_spans.end(), span.name) != bridge_spans.end()) {
        names.push_back(span.name);
      }
      if (span.name == "builtin") {
        ASSERT_EQ(span.fields.size(), 1u);
        EXPECT_EQ(span.fields[0].name, "name");
        EXPECT_EQ(span.fields[0].value, c.builtin);
      }
    }
    std::vector<std::string> expected = {"builtin"};
    expected.insert(expected.end(), c.arguments, "opa_json_dump");
    // For hmac with 2 arguments this gives builtin, opa_json_dump, opa_json_dump, builtin.call,
    // opa_malloc, opa_json_parse, opa_free: 7 names.
    expected.insert(expected.end(), {"builtin.call", "opa_malloc", "opa_json_parse", "opa_free"});
    auto at = std::find(names.begin(), names.end(), "builtin");
    ASSERT_NE(at, names.end()) << c.entrypoint;
    // Clamps the slice to the names recorded after "builtin", so a short list shows up as a
    // mismatch rather than a read past the end.
    const auto shown = std::min<std::ptrdiff_t>(names.end() - at, static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(at, at + shown), expected) << c.entrypoint;
  }
}

// The guest's parser traps on texts that begin with "1", such as the result
// of time.now_ns: the result block is then left unfreed, with one warning,
// and the evaluation fails with the trap.
TEST(BuiltinBridge, FailedParseOfTheResultLeavesItsBlockUnfreed) {
  const std::string parse = R"((func (export "opa_json_parse") (param i32 i32) (result i32))";
  for (const int minor : {0, 2}) {
    const std::string source = testing::edited(
        testing::module_source("builtin_calls.wat"),
        {Edit{kMinor, R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const )" + std::to_string(minor) +
                          "))"},
         Edit{parse, parse + R"( (if (i32.eq (i32.load8_u (local.get 0)) (i32.const 0x31)) (then unreachable)))"}});
    engine::Store store;
    Result<Policy> policy = testing::load(store, source);
    ASSERT_TRUE(policy) << policy.error().full_text();
    const engine::Memory memory = policy->runtime().memory;
    const std::int32_t frees_before = testing::guest_word(store, memory, testing::kFreeCount);

    testing::RecordingSubscriber recorder;
    // time.now_ns returns a large positive integer, whose text the edited parser refuses.
    Result<nlohmann::json> result = policy->evaluate(store, "now", nlohmann::json(nullptr));
    ASSERT_FALSE(result) << minor;
    EXPECT_THAT(result.error().message(), HasSubstr("unreachable")) << minor;
    const std::vector<testing::RecordedEvent> warnings = recorder.events_at(tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << minor;
    EXPECT_EQ(warnings[0].message, "forgot to free heap allocation");
    // Only the context path frees a block of its own: the input's text.
    EXPECT_EQ(testing::guest_word(store, memory, testing::kFreeCount) - frees_before, minor == 0 ? 1 : 0) << minor;
  }
}

TEST(LoadedBuiltins, FromMapResolvesEveryNameOrFails) {
  // An empty map is accepted and loads no builtins.
  Result<std::unique_ptr<LoadedBuiltins>> empty = LoadedBuiltins::from_map({}, std::make_unique<DefaultContext>());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->debug_string(), "LoadedBuiltins { builtins: () }");

  Result<std::unique_ptr<LoadedBuiltins>> known = LoadedBuiltins::from_map(
      {{"hex.encode", BuiltinId{0}}, {"time.now_ns", BuiltinId{0}}, {"regex.find_n", BuiltinId{9}}},
      std::make_unique<DefaultContext>());
  ASSERT_TRUE(known) << known.error().full_text();
  EXPECT_EQ((*known)->debug_string(), "LoadedBuiltins { builtins: () }");

  Result<std::unique_ptr<LoadedBuiltins>> unknown = LoadedBuiltins::from_map(
      {{"hex.encode", BuiltinId{0}}, {"zzz.unknown", BuiltinId{1}}}, std::make_unique<DefaultContext>());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown builtin");
  // The unknown-name failure has a single link, with no cause beneath it.
  EXPECT_EQ(unknown.error().chain().size(), 1u);
}

TEST(BuiltinCell, IsSetOnce) {
  BuiltinCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  Result<std::unique_ptr<LoadedBuiltins>> first = LoadedBuiltins::from_map({}, std::make_unique<DefaultContext>());
  Result<std::unique_ptr<LoadedBuiltins>> second = LoadedBuiltins::from_map({}, std::make_unique<DefaultContext>());
  ASSERT_TRUE(first && second);
  // Taken before the move, because the unique_ptr in first is empty afterwards.
  const LoadedBuiltins* published = first->get();
  ASSERT_TRUE(cell.set(std::move(*first)));
  EXPECT_EQ(cell.get(), published);
  // A second set fails, and its error message is the debug string of the rejected value; the cell
  // keeps the first.
  Result<void> again = cell.set(std::move(*second));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "LoadedBuiltins { builtins: () }");
  EXPECT_EQ(cell.get(), published);
}

}  // namespace
}  // namespace solvantrix::opawasm
