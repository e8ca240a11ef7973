/*
 * Loads the read_policy.wat module and evaluates its "solvantrix/result" entrypoint on one request
 * per case, comparing the decisions against a table. The suite runs twice: once on the module as
 * written, and once with its exported ABI minor version rewritten to 0. Both evaluation paths must
 * therefore give the same answers for the same tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;

// The read policy answers, per request, the decisions of the tags it
// carries in order of priority; checked on both evaluation paths.
class ReadPolicy : public ::testing::TestWithParam<int> {};

// Parameter 2 leaves the module as written and 0 triggers the edit below; the name generator turns
// them into v1_2 and v1_0.
INSTANTIATE_TEST_SUITE_P(Paths, ReadPolicy, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "v1_" + std::to_string(info.param); });

TEST_P(ReadPolicy, DecidesPerTag) {
  std::string source = testing::module_source("read_policy.wat");
  // The edit replaces only the export of the minor version global, so the loader sees an ABI 1.0
  // module, for which AbiVersion reports no eval fastpath.
  if (GetParam() == 0) {
    source = testing::edited(source, {Edit{R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))",
                                           R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 0)))"}});
  }
  engine::Store store;
  Result<Policy> policy = testing::load(store, source);
  ASSERT_TRUE(policy) << policy.error().full_text();

  struct Case {
    nlohmann::json tags;
    nlohmann::json read_parameters;
    std::vector<std::string> decisions;
  };
  // Decisions come out in a fixed order, not in tag order, so public then pii gives Redact before
  // Allow. Only a tag's key counts, whatever its value, even an empty one. A value of "pii" under
  // another key, tags inside readParameters, a value shaped like JSON text, and near-miss keys
  // such as piii or pi decide nothing.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), nlohmann::json::object(), {}},
      {{{"pii", "true"}}, nlohmann::json::object(), {"Redact"}},
      {{{"public", "1"}, {"pii", "1"}}, nlohmann::json::object(), {"Redact", "Allow"}},
      {{{"token", "c"}, {"secret", "b"}, {"top_secret", "a"}}, nlohmann::json::object(),
       {"DenyCapsule", "DenyRecord", "Tokenize"}},
      {{{"category", "pii"}}, nlohmann::json::object(), {}},
      {nlohmann::json::object(), {{"pii", "1"}, {"tags", "x"}}, {}},
      {{{"note", "a\"},\"pii\":{"}, {"public", ""}}, nlohmann::json::object(), {"Allow"}},
      {{{"piii", "1"}, {"pi", "1"}}, nlohmann::json::object(), {}},
  };
  for (const Case& c : cases) {
    const nlohmann::json input = nlohmann::json::array(
        {{{"tags", c.tags}, {"readParameters", c.read_parameters}, {"domainIdentity", nlohmann::json::object()}}});
    Result<nlohmann::json> result = policy->evaluate(store, "solvantrix/result", input);
    ASSERT_TRUE(result) << result.error().full_text();
    // The expected answer is one object whose "result" array holds the decision list as its single
    // entry, even when the list is empty.
    const nlohmann::json expected = nlohmann::json::array({{{"result", nlohmann::json::array({c.decisions})}}});
    EXPECT_EQ(*result, expected) << input;
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
