// Policy modules built to hurt the host: they must fail to load or to
// evaluate, with a clear error, and leave the process alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;

TEST(HostilePolicy, MemoryNeedsAboveTheCeilingFailTheLoad) {
  struct Case {
    std::string name;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"declared minimum of 4 GiB", R"((module (import "env" "memory" (memory 65536))))"},
      {"data segment at 4 GiB", R"((module (import "env" "memory" (memory 1)) (data (i32.const 0xfffffff0) "x")))"},
      {"data segment just past the ceiling",
       R"((module (import "env" "memory" (memory 1)) (data (i32.const 0x10000000) "x")))"},
  };
  for (const Case& c : cases) {
    std::optional<engine::Module> module = testing::compile(c.source);
    ASSERT_TRUE(module) << c.name;
    engine::Store store;
    Result<Runtime> runtime = Runtime::create(store, *module);
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_THAT(runtime.error().message(), ::testing::HasSubstr("exceeds the limit of 4096 pages (256 MiB)"))
        << c.name;
  }
}

// opa_json_dump of the value 7 calls a builtin, which the bridge answers by
// dumping its argument, 7, again.
TEST(HostilePolicy, DumpThatRecursesThroughTheBridgeFailsTheEvaluation) {
  const std::string kAbortImport = R"((import "env" "opa_abort" (func $opa_abort (param i32))))";
  const std::vector<Edit> edits = {
      {R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))",
       R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 0)))"},
      {kAbortImport, kAbortImport + R"( (import "env" "opa_builtin1" (func $b1 (param i32 i32 i32) (result i32))))"},
      {R"((func (export "builtins") (result i32) (i32.const 1024)))",
       R"((func (export "builtins") (result i32) (i32.const 3000)) (data (i32.const 3000) "{\"hex.encode\":0}\00"))"},
      {R"((func (export "opa_json_dump") (param i32) (result i32) (local.get 0)))",
       R"((func (export "opa_json_dump") (param i32) (result i32)
            (if (result i32) (i32.eq (local.get 0) (i32.const 7))
              (then (call $b1 (i32.const 0) (i32.const 0) (i32.const 7)))
              (else (local.get 0)))))"},
      {R"((func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.load offset=12 (local.get 0))))",
       R"((func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.const 7)))"},
  };
  engine::Store store;
  Result<Policy> policy = testing::load(store, testing::edited(testing::module_source("echo.wat"), edits));
  ASSERT_TRUE(policy) << policy.error().full_text();
  Result<nlohmann::json> result = policy->evaluate(store, "echo", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "guest calls nested through host functions deeper than 8 levels");
}

}  // namespace
}  // namespace solvantrix::opawasm
