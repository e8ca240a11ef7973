// Policy modules built to hurt the host: they must fail to load or to
// evaluate, with a clear error, and leave the process alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opawasm/policy.h"
#include "policy_fixture.h"
#include "support/guest_bounds.h"

namespace solvantrix::opawasm {
namespace {

using namespace std::chrono_literals;
using testing::Edit;

// Matches the 200 ms limit that ShortGuestTimeLimit sets in the test below.
constexpr std::string_view kTooLong = "guest code ran longer than the time limit of 200 ms";
// The exact text of echo.wat's $heap global; adding() inserts new module items right after it.
const std::string kEchoEnd = R"((global $heap (mut i32) (i32.const 4096)))";

// Keeps the anchor and appends the item after one space.
Edit adding(std::string item) { return Edit{kEchoEnd, kEchoEnd + " " + std::move(item)}; }

// One table over 1,000,000 elements, and five tables over the limit of four, each fail the load
// with the limit named. Each case uses a fresh store.
TEST(HostilePolicy, TablesPastTheBoundsFailTheLoad) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(table 1000001 funcref)", "table of 1000001 elements exceeds the limit of 1000000 elements"},
      {"(table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref)",
       "module defines 5 tables, more than the limit of 4"},
  };
  for (const auto& [tables, message] : cases) {
    engine::Store store;
    Result<Policy> policy = testing::load(store, testing::edited(testing::module_source("echo.wat"), {adding(tables)}));
    ASSERT_FALSE(policy) << tables;
    EXPECT_EQ(policy.error().message(), message);
  }
}

// A table that a policy grows by 600,000 elements at every evaluation stops
// growing at the bound (from the second evaluation on); the policy sees -1
// and goes on.
TEST(HostilePolicy, TableGrowthInAnEvaluationStopsAtTheBound) {
  // The exact text of the step in echo.wat's eval that resets $heap; the edit appends the table
  // growth right after it.
  const std::string kEval = R"((global.set $heap (local.get $heap_ptr)))";
  engine::Store store;
  Result<Policy> policy = testing::load(
      store, testing::edited(testing::module_source("echo.wat"),
                             {adding("(table $t 1 funcref) (global $grown (export \"grown\") (mut i32) (i32.const 0))"),
                              Edit{kEval, kEval + R"( (global.set $grown (table.grow $t (ref.null func) (i32.const 600000))))"}}));
  ASSERT_TRUE(policy) << policy.error().full_text();
  for (int i = 0; i < 3; ++i) {
    Result<nlohmann::json> result = policy->evaluate(store, "echo", i);
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ((*result)[0]["result"], i);
  }
}

TEST(HostilePolicy, EndlessGuestCodeStopsAtTheTimeLimit) {
  // Holds the guest time limit at 200 ms for the cases below.
  solvantrix::testing::ShortGuestTimeLimit limit(200ms);
  const std::string kForever = "(loop $forever (br $forever))";
  struct Case {
    std::string name;
    Edit edit;
  };
  // A start function runs on instantiation, and "entrypoints" is called while loading. Either loop
  // must end the load with the time-limit error.
  const std::vector<Case> load_cases = {
      {"start function", adding("(func $start " + kForever + ") (start $start)")},
      {"entrypoints export", Edit{R"((func (export "entrypoints") (result i32) (i32.const 1040)))",
                                  R"((func (export "entrypoints") (result i32) )" + kForever + " (i32.const 1040))"}},
  };
  for (const Case& c : load_cases) {
    engine::Store store;
    Result<Policy> policy = testing::load(store, testing::edited(testing::module_source("echo.wat"), {c.edit}));
    ASSERT_FALSE(policy) << c.name;
    EXPECT_EQ(policy.error().message(), kTooLong) << c.name;
  }

  // The entrypoint "data" never ends; "echo" still answers after it.
  const std::string kEval = R"((global.set $heap (local.get $heap_ptr)))";
  engine::Store store;
  Result<Policy> policy = testing::load(
      store, testing::edited(testing::module_source("echo.wat"),
                             {Edit{kEval, kEval + " (if (i32.eq (local.get $entrypoint) (i32.const 1)) (then " +
                                              kForever + "))"}}));
  ASSERT_TRUE(policy) << policy.error().full_text();
  // Two rounds show that a timed-out evaluation leaves the policy usable for the next one.
  for (int i = 0; i < 2; ++i) {
    Result<nlohmann::json> spun = policy->evaluate(store, "data", 1);
    ASSERT_FALSE(spun);
    EXPECT_EQ(spun.error().message(), kTooLong);
    Result<nlohmann::json> echoed = policy->evaluate(store, "echo", i);
    ASSERT_TRUE(echoed) << echoed.error().full_text();
    EXPECT_EQ((*echoed)[0]["result"], i);
  }
}

// The ceiling is 4096 pages of 65,536 bytes, i.e. 256 MiB. A minimum of 65,536 pages is 4 GiB. A
// segment at 0x10000000 (268,435,456 = 4096 × 65,536) needs a 4097th page for its single byte.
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

// The engine's C API knows i32, i64, f32, f64, funcref and externref; asking
// it the kind of any other type aborts the process. Every check of an
// item's type refuses such types instead, or never reads them; each case
// runs in a child, so that an abort fails the case.
TEST(HostilePolicy, TypesOutsideTheEnginesKindsFailTheLoadAndLeaveTheProcess) {
  struct Type {
    // Each type carries three spellings: as the module writes it, as the failure message names it,
    // and as a constant used to initialise globals and tables.
    std::string name;        // as the module writes it
    std::string shown;       // as the failure names it
    std::string null_value;  // a constant of the type
  };
  const std::vector<Type> types = {
      {"v128", "v128", "(v128.const i64x2 0 0)"},
      {"anyref", "unsupported", "(ref.null any)"},
      {"i31ref", "unsupported", "(ref.null i31)"},
      {"exnref", "unsupported", "(ref.null exn)"},
      {"(ref func)", "unsupported", "(ref.func $alloc)"},
      {"(ref null $t)", "unsupported", "(ref.null $t)"},
  };
  const std::string kAbortImport = R"((import "env" "opa_abort" (func $opa_abort (param i32))))";
  const std::string kDump = R"((func (export "opa_json_dump") (param i32) (result i32) (local.get 0)))";
  const std::string kAbiVersion = R"((global (export "opa_wasm_abi_version") i32 (i32.const 1)))";
  // Builds the expected signature message, with the type in the parameter slot when signature is
  // "param" and in the result slot otherwise.
  const auto wrong_dump = [](const Type& t, std::string_view signature) {
    return "exported function \"opa_json_dump\" does not have the right signature: type mismatch: expected (i32) "
           "-> (i32), found " +
           std::string(signature == "param" ? "(" + t.shown + ") -> (i32)" : "(i32) -> (" + t.shown + ")");
  };
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::string failure;  // full text; empty: the policy loads and answers
  };
  // For every type: an ABI export's parameter and result, the ABI version global, an imported host
  // function, an imported global, an extra exported global and an exported tag. Reference types
  // also get an imported and an exported table.
  std::vector<Case> cases;
  for (const Type& t : types) {
    const std::vector<Case> of_type = {
        {"export param",
         {Edit{kDump, R"((func (export "opa_json_dump") (param )" + t.name + ") (result i32) (i32.const 0))"}},
         wrong_dump(t, "param")},
        {"export result",
         {Edit{kDump, R"((func (export "opa_json_dump") (param i32) (result )" + t.name + ") unreachable)"}},
         wrong_dump(t, "result")},
        {"exported ABI version global",
         {Edit{kAbiVersion, R"((global (export "opa_wasm_abi_version") )" + t.name + " " + t.null_value + ")"}},
         "opa_wasm_abi_version is not an i32"},
        {"host function imported with it",
         {Edit{kAbortImport, kAbortImport + R"( (import "env" "opa_println" (func (param )" + t.name + ")))"}},
         "incompatible import type for `env::opa_println`"},
        {"imported global", {Edit{kAbortImport, kAbortImport + R"( (import "env" "g" (global )" + t.name + "))"}},
         "unknown import: `env::g` has not been defined"},
        {"exported global beside the ABI's",
         {adding(R"((global (export "g") )" + t.name + " " + t.null_value + ")")},
         ""},
        {"exported tag", {adding(R"((tag (export "e") (param )" + t.name + "))")}, ""},
    };
    for (Case c : of_type) {
      c.name = t.name + ", " + c.name;
      cases.push_back(std::move(c));
    }
    // v128 is not a reference type, so no table of it can be declared.
    if (t.name != "v128") {  // tables hold references only
      cases.push_back({t.name + ", imported table",
                       {Edit{kAbortImport, kAbortImport + R"( (import "env" "t" (table 1 )" + t.name + "))"}},
                       "unknown import: `env::t` has not been defined"});
      cases.push_back({t.name + ", exported table",
                       {adding(R"((table (export "t") 1 )" + t.name + " " + t.null_value + ")")}, ""});
    }
  }
  // Every case declares type $t, which "(ref null $t)" names.
  for (Case& c : cases) c.edits.push_back(adding("(type $t (func))"));

  for (const Case& c : cases) {
    // 0: as expected; 1: another outcome (printed); -1: the child died.
    EXPECT_EQ(solvantrix::testing::in_child([&] {
                engine::Store store;
                Result<Policy> policy =
                    testing::load(store, testing::edited(testing::module_source("echo.wat"), c.edits));
                // An empty failure means the policy must load and still echo 5.
                if (c.failure.empty() && policy) {
                  Result<nlohmann::json> answer = policy->evaluate(store, "echo", 5);
                  if (answer && (*answer)[0]["result"] == 5) return true;
                }
                // Otherwise the load must fail, and the expected text must appear somewhere in the
                // full error chain.
                if (!c.failure.empty() && !policy && policy.error().full_text().find(c.failure) != std::string::npos) {
                  return true;
                }
                // Reports the actual outcome on stderr, so a failing case shows what happened.
                std::fprintf(stderr, "%s: %s\n", c.name.c_str(),
                             policy ? "loaded" : policy.error().full_text().c_str());
                return false;
              }),
              0)
        << c.name;
  }
}

// The smallest module that once aborted the process on load.
TEST(HostilePolicy, AVectorParameterInAnAbiExportFailsTheLoad) {
  // Only imported memory, the two ABI globals, and an opa_json_dump taking a v128.
  const std::string_view kVectorDump = R"((module
  (import "env" "memory" (memory 1))
  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (func (export "opa_json_dump") (param v128) (result i32) (i32.const 0))))";
  // Run in a child, so that an abort fails the test instead of ending the run. The full error text
  // must match exactly.
  EXPECT_EQ(solvantrix::testing::in_child([&] {
              std::optional<engine::Module> module = testing::compile(kVectorDump);
              engine::Store store;
              Result<Runtime> runtime = Runtime::create(store, *module);
              return !runtime && runtime.error().full_text() ==
                                     "exported function \"opa_json_dump\" does not have the right signature: type "
                                     "mismatch: expected (i32) -> (i32), found (v128) -> (i32)";
            }),
            0);
}

// opa_json_dump of the value 7 calls a builtin, which the bridge answers by
// dumping its argument, 7, again.
TEST(HostilePolicy, DumpThatRecursesThroughTheBridgeFailsTheEvaluation) {
  const std::string kAbortImport = R"((import "env" "opa_abort" (func $opa_abort (param i32))))";
  // Minor 0 selects the context path. opa_builtin1 is imported as $b1, and the builtins table at
  // 3000 maps "hex.encode" to id 0. Dumping 7 calls $b1 with 7, and the result getter always
  // answers 7.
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
  // The host stops the recursion at eight levels of nesting and fails the evaluation with this
  // message.
  EXPECT_EQ(result.error().message(), "guest calls nested through host functions deeper than 8 levels");
}

}  // namespace
}  // namespace solvantrix::opawasm
