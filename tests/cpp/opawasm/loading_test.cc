/*
 * Checks how `Runtime::create` loads the `echo.wat` guest and which message it fails with, by
 * applying textual `Edit`s to the module source before compiling. The helpers above the tests
 * build those edits: `version` rewrites both ABI globals, `without_export` renames an export,
 * `adding` inserts text before the heap global, and `builtins_table` repoints the builtins table.
 * `load_runtime` chains `module_source`, `edited`, `compile` and `Runtime::create`, and most tests
 * use a fresh `engine::Store`. Later tests turn a loaded `Runtime` into a `Policy` with
 * `without_data` or `with_data`, and then evaluate entrypoints or read guest memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;
using ::testing::HasSubstr;

const std::string kMinor = R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))";
const std::string kMajor = R"((global (export "opa_wasm_abi_version") i32 (i32.const 1)))";
const std::string kHeapGlobal = "(global $heap";
const std::string kAbortImport = R"((import "env" "opa_abort" (func $opa_abort (param i32))))";

// The anchor is both globals joined by a newline and two spaces, so the module must lay them out
// exactly that way. For example, version(2, 0) yields `i32.const 2` and `i32.const 0`.
Edit version(int major, int minor) {
  return Edit{kMajor + "\n  " + kMinor, R"((global (export "opa_wasm_abi_version") i32 (i32.const )" +
                                            std::to_string(major) + "))\n  " +
                                            R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const )" +
                                            std::to_string(minor) + "))"};
}

// Hides the export `name` from the host.
Edit without_export(const std::string& name) {
  // The closing quote in the anchor keeps "opa_eval" from matching "opa_eval_ctx_new". Only the
  // first occurrence is renamed, because `edited` replaces one match per edit.
  return Edit{"(export \"" + name + "\")", "(export \"" + name + "_hidden\")"};
}

// Adds `text` before the heap global: a place for data, globals and
// functions.
Edit adding(const std::string& text) { return Edit{kHeapGlobal, text + "\n  " + kHeapGlobal}; }

// Makes "builtins" answer with the given table.
std::vector<Edit> builtins_table(const std::string& quoted_json) {
  // Two edits: the export now returns 3000, and a data segment places the table there.
  // `quoted_json` must already be escaped for a WAT string, and `\00` adds the terminating zero
  // byte.
  return {Edit{R"((func (export "builtins") (result i32) (i32.const 1024)))",
               R"((func (export "builtins") (result i32) (i32.const 3000)))"},
          adding("(data (i32.const 3000) \"" + quoted_json + "\\00\")")};
}

// A source that does not compile has already recorded a test failure in `testing::compile`, so
// such a case fails even when an error was expected.
Result<Runtime> load_runtime(engine::Store& store, const std::vector<Edit>& edits) {
  std::optional<engine::Module> module = testing::compile(testing::edited(testing::module_source("echo.wat"), edits));
  if (!module) return std::unexpected(Error("module does not compile"));
  return Runtime::create(store, *module);
}

// Several cases combine two faults to show which check runs first: the version before any export,
// "opa_json_dump" before "builtins", and "opa_malloc" before "opa_heap_ptr_get".
TEST(Loading, FailsWithTheFirstFailingStepsMessage) {
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::string message;  // exact
  };
  // The unedited module reports 1.2, where "opa_eval" is required. TablesAndOptionalFastPath shows
  // that 1.0 and 1.1 load without it.
  const std::vector<Case> cases = {
      {"version 2.0", {version(2, 0)}, "unsupported ABI version 2.0"},
      {"version 1.-1", {version(1, -1)}, "unsupported ABI version 1.-1"},
      {"major global is i64",
       {Edit{kMajor, R"((global (export "opa_wasm_abi_version") i64 (i64.const 1)))"}},
       "opa_wasm_abi_version is not an i32"},
      {"minor global is f32",
       {Edit{kMinor, R"((global (export "opa_wasm_abi_minor_version") f32 (f32.const 2)))"}},
       "opa_wasm_abi_minor_version is not an i32"},
      {"no major global", {without_export("opa_wasm_abi_version")}, "missing global opa_wasm_abi_version"},
      {"only the major global", {without_export("opa_wasm_abi_minor_version")},
       "missing global opa_wasm_abi_minor_version"},
      {"version checked before any export",
       {version(2, 0), without_export("opa_json_dump"), without_export("builtins")},
       "unsupported ABI version 2.0"},
      {"neither opa_json_dump nor builtins", {without_export("opa_json_dump"), without_export("builtins")},
       R"(could not find export "opa_json_dump")"},
      {"no builtins", {without_export("builtins")}, R"(could not find export "builtins")"},
      {"no entrypoints", {without_export("entrypoints")}, R"(could not find export "entrypoints")"},
      {"1.2 without opa_eval", {without_export("opa_eval")}, R"(could not find export "opa_eval")"},
      {"1.2 without eval", {without_export("eval")}, R"(could not find export "eval")"},
      {"no opa_eval_ctx_new", {without_export("opa_eval_ctx_new")}, R"(could not find export "opa_eval_ctx_new")"},
      {"first missing export in binding order",
       {without_export("opa_heap_ptr_get"), without_export("opa_malloc")}, R"(could not find export "opa_malloc")"},
      {"eval is a global",
       {without_export("eval"), adding(R"((global (export "eval") i32 (i32.const 0)))")},
       R"(export "eval" is not a function)"},
      {"eval takes two parameters",
       {Edit{R"((func (export "eval") (param $ctx i32) (result i32))",
             R"((func (export "eval") (param $ctx i32) (param i32) (result i32))"}},
       R"(exported function "eval" does not have the right signature)"},
      {"opa_malloc returns nothing",
       {Edit{R"((func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0))))",
             R"((func (export "opa_malloc") (param i32) (drop (call $alloc (local.get 0)))))"}},
       R"(exported function "opa_malloc" does not have the right signature)"},
      {"unregistered builtin", builtins_table(R"({\"hex.encode\":0,\"no.such.builtin\":1})"), "unknown builtin"},
      {"entrypoints traps",
       {Edit{R"((func (export "entrypoints") (result i32) (i32.const 1040)))",
             R"((func (export "entrypoints") (result i32) unreachable))"}},
       "wasm trap: wasm `unreachable` instruction executed"},
      {"unknown import", {Edit{kAbortImport, kAbortImport + R"( (import "env" "opa_other" (func (param i32))))"}},
       "unknown import: `env::opa_other` has not been defined"},
      {"import from another module",
       {Edit{kAbortImport, kAbortImport + R"( (import "host" "opa_println" (func (param i32))))"}},
       "unknown import: `host::opa_println` has not been defined"},
      {"start function calls a builtin",
       {Edit{kAbortImport,
             kAbortImport + R"( (import "env" "opa_builtin1" (func $b1 (param i32 i32 i32) (result i32))))"},
        adding(R"((func $start (drop (call $b1 (i32.const 0) (i32.const 0) (i32.const 0)))) (start $start))")},
       "builtins where never initialized"},
  };
  for (const Case& c : cases) {
    engine::Store store;
    Result<Runtime> runtime = load_runtime(store, c.edits);
    // If a case loads, the loop stops here and the cases after it do not run.
    ASSERT_FALSE(runtime) << c.name;
    // Compares only the top message, not the chain that WrongSignatureCarriesTheEnginesMismatch
    // inspects.
    EXPECT_EQ(runtime.error().message(), c.message) << c.name;
  }
}

// These errors come from the engine while it links or starts the instance, so only a substring is
// checked and the rest of the engine's text may vary.
TEST(Loading, PassesOnTheEnginesMessagesForImportsItCannotSatisfy) {
  const std::vector<std::pair<Edit, std::string>> cases = {
      {Edit{R"((memory 2))", R"((memory 2 10))"}, "memory types incompatible"},
      // The host memory has no maximum, so any declared one, even one that
      // equals the minimum, refuses it.
      {Edit{R"((memory 2))", R"((memory 2 2))"}, "memory types incompatible"},
      {Edit{R"((memory 2))", R"((memory 3 3))"}, "memory types incompatible"},
      {Edit{kAbortImport, kAbortImport + R"( (import "env" "opa_println" (func (param i64))))"},
       "incompatible import type for `env::opa_println`"},
      {Edit{kAbortImport, kAbortImport + R"( (import "env" "opa_builtin0" (global i32)))"},
       "incompatible import type for `env::opa_builtin0`"},
      {adding(R"((func $start unreachable) (start $start))"), "unreachable"},
  };
  for (const auto& [edit, part] : cases) {
    engine::Store store;
    Result<Runtime> runtime = load_runtime(store, {edit});
    ASSERT_FALSE(runtime) << part;
    EXPECT_THAT(runtime.error().message(), HasSubstr(part));
  }
}

TEST(Loading, WrongSignatureCarriesTheEnginesMismatch) {
  engine::Store store;
  Result<Runtime> runtime = load_runtime(
      store, {Edit{R"((func (export "eval") (param $ctx i32) (result i32))",
                   R"((func (export "eval") (param $ctx i32) (param i32) (result i32))"}});
  ASSERT_FALSE(runtime);
  // The chain holds the loader's own message first and the engine's mismatch second.
  ASSERT_EQ(runtime.error().chain().size(), 2u);
  // The engine's rendering of the edited signature: two i32 parameters and one i32 result.
  EXPECT_THAT(runtime.error().chain()[1], HasSubstr("(i32, i32) -> (i32)"));
}

// The fast path is present exactly when `opa_eval_func` is set. Version 1.1 keeps no fast path
// even when "opa_eval" is exported, while any minor of 2 or above enables it. Every case reads the
// same entrypoints table.
TEST(Loading, TablesAndOptionalFastPath) {
  struct Case {
    std::vector<Edit> edits;
    std::string version;
    bool fastpath;
  };
  const std::vector<Case> cases = {
      {{version(1, 0), without_export("opa_eval")}, "1.0", false},
      {{version(1, 1), without_export("opa_eval")}, "1.1", false},
      {{version(1, 1)}, "1.1", false},
      {{}, "1.2", true},
      {{version(1, 7)}, "1.7 (1.2+ compatible)", true},
  };
  for (const Case& c : cases) {
    engine::Store store;
    Result<Runtime> runtime = load_runtime(store, c.edits);
    ASSERT_TRUE(runtime) << c.version << ": " << runtime.error().full_text();
    EXPECT_EQ(runtime->version.to_string(), c.version);
    EXPECT_EQ(runtime->opa_eval_func.has_value(), c.fastpath) << c.version;
    EXPECT_EQ(runtime->entrypoints,
              (std::map<std::string, EntrypointId>{{"echo", EntrypointId{0}}, {"data", EntrypointId{1}}}));
  }
}

// The table names builtins with ids 0 to 2, and none of them is called. Loading still fills
// `loaded_builtins`.
TEST(Loading, ResolvesDeclaredBuiltinsEvenWhenNoRuleCallsThem) {
  engine::Store store;
  Result<Runtime> runtime =
      load_runtime(store, builtins_table(R"({\"hex.encode\":0,\"time.now_ns\":1,\"regex.find_n\":2})"));
  ASSERT_TRUE(runtime) << runtime.error().full_text();
  EXPECT_NE(runtime->loaded_builtins->get(), nullptr);
}

TEST(Loading, EmptyEntrypointsTableLoadsButNamesNothing) {
  engine::Store store;
  // Points "entrypoints" at the address that "builtins" returns in the unedited module. The
  // runtime then lists no entrypoints, and the lookup by name fails only at evaluation.
  Result<Runtime> runtime = load_runtime(
      store, {Edit{R"((func (export "entrypoints") (result i32) (i32.const 1040)))",
                   R"((func (export "entrypoints") (result i32) (i32.const 1024)))"}});
  ASSERT_TRUE(runtime) << runtime.error().full_text();
  EXPECT_TRUE(runtime->entrypoints.empty());
  Result<Policy> policy = std::move(*runtime).without_data(store);
  ASSERT_TRUE(policy) << policy.error().full_text();
  Result<nlohmann::json> result = policy->evaluate(store, "echo", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not find entrypoint echo");
}

TEST(Loading, LogsTheAbiVersion) {
  // Must exist before loading, because it installs itself as the subscriber only in its
  // constructor.
  testing::RecordingSubscriber recorder;
  engine::Store store;
  Result<Runtime> runtime = load_runtime(store, {version(1, 3)});
  ASSERT_TRUE(runtime);
  bool found = false;
  for (const testing::RecordedEvent& e : recorder.events_at(tracing::Level::Debug)) {
    if (e.message == "Module ABI version") {
      found = true;
      // 1.3 is above 1.2, so the logged version carries the compatibility suffix.
      EXPECT_EQ(e.field("version"), "1.3 (1.2+ compatible)");
      EXPECT_EQ(e.target, "solvantrix::opawasm::policy");
    }
  }
  EXPECT_TRUE(found);
}

TEST(Loading, WithoutDataParsesTheEmptyObjectInA3ByteBlock) {
  engine::Store store;
  Result<Runtime> runtime = load_runtime(store, {});
  ASSERT_TRUE(runtime);
  // Copied before the move, because `runtime` is moved from on the next line.
  const engine::Memory memory = runtime->memory;
  Result<Policy> policy = std::move(*runtime).without_data(store);
  ASSERT_TRUE(policy) << policy.error().full_text();
  // "{}" is two bytes, so a length of 3 matches the block including its terminating zero byte,
  // which `NulStr` later reads up to.
  EXPECT_EQ(testing::guest_word(store, memory, testing::kLastParseLength), 3);
  EXPECT_EQ(testing::guest_word(store, memory, testing::kFreeCount), 1);
  Result<std::string_view> data = NulStr{policy->data().raw}.read(store, memory);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "{}");
}

TEST(Loading, TwoModulesInOneStoreAreIndependent) {
  engine::Store store;
  Result<Runtime> first = load_runtime(store, {});
  // Both runtimes share one store but differ in ABI version (1.2 and 1.0), so they take different
  // evaluation paths.
  Result<Runtime> second = load_runtime(store, {version(1, 0)});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->memory.ref, second->memory.ref);
  EXPECT_NE(first->loaded_builtins, second->loaded_builtins);
  Result<Policy> a = std::move(*first).with_data(store, nlohmann::json{{"which", "first"}});
  Result<Policy> b = std::move(*second).with_data(store, nlohmann::json{{"which", "second"}});
  ASSERT_TRUE(a && b);
  Result<nlohmann::json> from_a = a->evaluate(store, "data", nlohmann::json::object());
  Result<nlohmann::json> from_b = b->evaluate(store, "data", nlohmann::json::object());
  ASSERT_TRUE(from_a && from_b);
  // Each policy's "data" entrypoint returns its own data document, so the two instances do not
  // share state.
  EXPECT_EQ((*from_a)[0]["result"]["which"], "first");
  EXPECT_EQ((*from_b)[0]["result"]["which"], "second");
}

// Compiled policies may import more than 2 pages and place data beyond the
// declared minimum; the host memory is sized for both.
TEST(Loading, SizesTheMemoryForTheImportAndTheDataSegments) {
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::uint64_t pages;
  };
  const std::vector<Case> cases = {
      {"declared minimum of 2", {}, 2},
      {"declared minimum of 3", {Edit{"(memory 2)", "(memory 3)"}}, 3},
      {"declared minimum of 1", {Edit{"(memory 2)", "(memory 1)"}}, 2},
  };
  for (const Case& c : cases) {
    engine::Store store;
    Result<Runtime> runtime = load_runtime(store, c.edits);
    ASSERT_TRUE(runtime) << c.name << ": " << runtime.error().full_text();
    EXPECT_EQ(store.memory_pages(runtime->memory), c.pages) << c.name;
  }

  // The builtins table lives at 300,000, past the declared 3 pages: loading
  // reads it from there.
  engine::Store store;
  // The 17-byte table (`{"hex.encode":7}` plus a zero byte) ends at 300,017. Four pages are
  // 262,144 bytes, which is too few, and five are 327,680 bytes, hence the 5 checked below.
  Result<Runtime> runtime =
      load_runtime(store, {Edit{"(memory 2)", "(memory 3)"},
                           Edit{R"((func (export "builtins") (result i32) (i32.const 1024)))",
                                R"((func (export "builtins") (result i32) (i32.const 300000)))"},
                           adding(R"((data (i32.const 300000) "{\"hex.encode\":7}\00"))")});
  ASSERT_TRUE(runtime) << runtime.error().full_text();
  EXPECT_EQ(store.memory_pages(runtime->memory), 5u);
  Result<Policy> policy = std::move(*runtime).without_data(store);
  ASSERT_TRUE(policy);
  // Evaluation still works once the memory has grown beyond the declared minimum.
  Result<nlohmann::json> echoed = policy->evaluate(store, "echo", std::string("still works"));
  ASSERT_TRUE(echoed) << echoed.error().full_text();
  EXPECT_EQ((*echoed)[0]["result"], "still works");
}

}  // namespace
}  // namespace solvantrix::opawasm
