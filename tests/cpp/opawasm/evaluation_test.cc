/*
 * Evaluates policies built from echo.wat through Runtime::create, with_data and Policy::evaluate.
 * A parameterised suite repeats each case for ABI minor versions 0 to 3. Below 2, the opa_eval
 * export is renamed, so the runtime has no one-call function and must use the context path. Other
 * tests check how the one-call path grows memory, refuses forged heap pointers before calling the
 * guest, ignores eval's return code on the context path, and reports result text that is not JSON.
 * Each test owns one engine::Store, in which the same Policy is evaluated repeatedly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;

// The exact text of echo.wat's minor-version global. Edits look it up verbatim, so it must match
// the module source character for character.
const std::string kMinor = R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))";

// echo.wat declaring ABI 1.<minor>; before 1.2 without an "opa_eval"
// export, so that the module could not take the one-call path.
std::string echo_with_minor(int minor) {
  std::vector<Edit> edits = {
      Edit{kMinor, R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const )" + std::to_string(minor) + "))"}};
  // Renaming, rather than deleting, keeps the function in the module while hiding it from the
  // export lookup that decides the path.
  if (minor < 2) edits.push_back(Edit{R"((export "opa_eval"))", R"((export "opa_eval_unused"))"});
  return testing::edited(testing::module_source("echo.wat"), edits);
}

// The shape evaluate returns: an array holding one object whose "result" member is the value.
nlohmann::json result_set(const nlohmann::json& value) { return nlohmann::json::array({{{"result", value}}}); }

class EveryAbiPath : public ::testing::TestWithParam<int> {};

// Names the instances v1_0 to v1_3 after the minor version.
INSTANTIATE_TEST_SUITE_P(Minors, EveryAbiPath, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "v1_" + std::to_string(info.param); });

TEST_P(EveryAbiPath, EvaluatesInputAndDataDocument) {
  engine::Store store;
  std::optional<engine::Module> module = testing::compile(echo_with_minor(GetParam()));
  ASSERT_TRUE(module);
  Result<Runtime> runtime = Runtime::create(store, *module);
  ASSERT_TRUE(runtime) << runtime.error().full_text();
  // The one-call function is bound exactly when the module declares minor 2 or later.
  EXPECT_EQ(runtime->opa_eval_func.has_value(), GetParam() >= 2);
  // The 13-byte string holds a NUL at index 4. It must survive the round trip through guest JSON
  // unchanged.
  const nlohmann::json data = {{"limits", {1, 2, 3}}, {"name", std::string("data\0with nul", 13)}};
  // with_data consumes the runtime; only the policy is used after this.
  Result<Policy> policy = std::move(*runtime).with_data(store, data);
  ASSERT_TRUE(policy) << policy.error().full_text();

  // Object keys out of order, a float and a null. The echo must reproduce the document exactly,
  // not merely something similar.
  const nlohmann::json input = nlohmann::json::array({{{"tags", {{"b", "2"}, {"a", "1"}}}}, "x", 1.5, nullptr});
  // Three rounds show that each evaluation starts from the same state as the first.
  for (int round = 0; round < 3; ++round) {
    Result<nlohmann::json> echoed = policy->evaluate(store, "echo", input);
    ASSERT_TRUE(echoed) << echoed.error().full_text();
    EXPECT_EQ(*echoed, result_set(input));
    Result<nlohmann::json> stored = policy->evaluate(store, "data", input);
    ASSERT_TRUE(stored) << stored.error().full_text();
    EXPECT_EQ(*stored, result_set(data));
  }

  // An unknown entrypoint name fails with a message naming it; nothing is evaluated.
  Result<nlohmann::json> missing = policy->evaluate(store, "solvantrix/result", input);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not find entrypoint solvantrix/result");
}

// Everything an evaluation allocates lies above the saved heap pointer and
// is reused by the next one, so memory stops growing after the first.
TEST_P(EveryAbiPath, ReusesGuestMemoryAcrossEvaluations) {
  engine::Store store;
  Result<Policy> policy = testing::load(store, echo_with_minor(GetParam()));
  ASSERT_TRUE(policy) << policy.error().full_text();
  const std::string big(20'000, 'v');
  ASSERT_TRUE(policy->evaluate(store, "echo", big));
  // Measured after the first evaluation, which may have grown memory; later ones must not.
  const std::uint64_t pages = store.memory_pages(policy->runtime().memory);
  for (int round = 0; round < 30; ++round) {
    Result<nlohmann::json> echoed = policy->evaluate(store, "echo", big);
    ASSERT_TRUE(echoed) << echoed.error().full_text();
    ASSERT_EQ((*echoed)[0]["result"], big);
  }
  EXPECT_EQ(store.memory_pages(policy->runtime().memory), pages);
}

// The guest grows its memory while it evaluates: for the input copy, and
// for the result; the host writes and reads at fresh addresses afterwards.
TEST_P(EveryAbiPath, InputsLargerThanMemoryGrowIt) {
  engine::Store store;
  Result<Policy> policy = testing::load(store, echo_with_minor(GetParam()));
  ASSERT_TRUE(policy);
  // The 400,000 characters plus two quotes make 400,002 bytes. The input copy and the echoed
  // result together need about 800,004 bytes, more than the 786,432 bytes of 12 pages.
  const std::string huge(400'000, 'h');
  Result<nlohmann::json> echoed = policy->evaluate(store, "echo", huge);
  ASSERT_TRUE(echoed) << echoed.error().full_text();
  EXPECT_EQ((*echoed)[0]["result"], huge);
  EXPECT_GT(store.memory_pages(policy->runtime().memory), 12u);
}

TEST(OneCallPath, GrowsMemoryByExactlyTheMissingPages) {
  engine::Store store;
  Result<Policy> policy = testing::load(store, testing::module_source("echo.wat"));
  ASSERT_TRUE(policy);
  // The heap pointer saved when the policy was loaded; the input text is written from here.
  const std::int32_t heap_ptr = policy->heap_ptr().raw;
  // "data" does not copy the input, and its result set needs less than the
  // 100 bytes left free after the input.
  struct Case {
    std::int64_t input_end;
    std::uint64_t pages;
  };
  // input_end is where the input's text ends, 100 bytes short of a page boundary. The expected
  // page count is the number of pages that boundary closes. For example, 2 * 65536 - 100 = 130,972
  // still fits within 2 pages.
  const std::vector<Case> cases = {{2 * 65536 - 100, 2}, {3 * 65536 - 100, 3}, {6 * 65536 - 100, 6}};
  for (const Case& c : cases) {
    // The input is serialized as a JSON string, so its text is two bytes longer than the string.
    // With heap pointer h, the text spans h to input_end.
    const std::string input(static_cast<std::size_t>(c.input_end - heap_ptr - 2), 'p');  // plus two quotes
    Result<nlohmann::json> result = policy->evaluate(store, "data", input);
    ASSERT_TRUE(result) << result.error().full_text();
    // Exactly the pages needed, with none spare, in each case.
    EXPECT_EQ(store.memory_pages(policy->runtime().memory), c.pages) << c.input_end;
  }
}

// Forged heap pointers must be refused before any guest call. This shows as unchanged memory
// pages.
TEST(OneCallPath, RefusesInputsBeyondTheAddressRangeBeforeAnyGuestCall) {
  engine::Store store;
  Result<Policy> loaded = testing::load(store, testing::module_source("echo.wat"));
  ASSERT_TRUE(loaded);
  const struct {
    std::int32_t heap_ptr;
    std::string message;
  } cases[] = {
      {std::numeric_limits<std::int32_t>::max() - 4, "invalid heap address"},
      {-100, "invalid heap address"},
      {-3, "invalid heap pointer"},
  };
  for (const auto& c : cases) {
    // A policy sharing the loaded runtime and data, but starting evaluation at the forged heap
    // pointer.
    const Policy policy(loaded->runtime(), loaded->data(), Addr{c.heap_ptr});
    const std::uint64_t pages = store.memory_pages(policy->memory);
    Result<nlohmann::json> result = policy.evaluate(store, "echo", std::string("ten bytes"));
    ASSERT_FALSE(result) << c.heap_ptr;
    EXPECT_EQ(result.error().message(), c.message) << c.heap_ptr;
    EXPECT_EQ(store.memory_pages(policy->memory), pages);
  }
  // The loaded policy is untouched by those failures.
  Result<nlohmann::json> echoed = loaded->evaluate(store, "echo", std::string("fine"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, result_set("fine"));
}

// eval is edited to return 7 instead of 0, yet the result is still read and returned. The comment
// text in the anchor pins the edit to one place in echo.wat.
TEST(ContextPath, IgnoresTheCodeThatEvalReturns) {
  engine::Store store;
  const std::string source = testing::edited(
      echo_with_minor(0),
      {Edit{"(i32.const 0))\n\n  ;; The host passes 0", "(i32.const 7))\n\n  ;; The host passes 0"}});
  Result<Policy> policy = testing::load(store, source);
  ASSERT_TRUE(policy) << policy.error().full_text();
  Result<nlohmann::json> echoed = policy->evaluate(store, "echo", 5);
  ASSERT_TRUE(echoed) << echoed.error().full_text();
  EXPECT_EQ(*echoed, result_set(5));
}

TEST(Evaluation, ResultTextThatIsNotJsonFailsWithTheReadersError) {
  engine::Store store;
  // The guest's result prefix loses its opening bracket.
  const std::string source = testing::edited(testing::module_source("echo.wat"),
                                             {Edit{R"("[{\"result\":\00")", R"("{\"result\":\00")"}});
  Result<Policy> policy = testing::load(store, source);
  ASSERT_TRUE(policy);
  Result<nlohmann::json> result = policy->evaluate(store, "echo", 1);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr("at line 1 column"));
}

}  // namespace
}  // namespace solvantrix::opawasm
