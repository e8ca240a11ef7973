// The engine inside a host process that forks and installs its own signal
// handlers, as Python programs do (multiprocessing, faulthandler). Each case
// runs in a forked child so that a hang or a crash fails only the case.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "opawasm/engine/wasm_engine.h"
#include "support/guest_bounds.h"

namespace solvantrix::opawasm::engine {
namespace {

using solvantrix::testing::in_child;

std::string module_text(int value) {
  return "(module (memory 1) (func (export \"f\") (result i32) i32.const " + std::to_string(value) + ")" +
         " (func (export \"oob\") (result i32) (i32.load (i32.const 70000))))";
}

Outcome<std::vector<std::int32_t>> call(std::string_view source, std::string_view name) {
  Outcome<Module> module = Module::compile(source);
  if (!module) return std::unexpected(std::move(module.error()));
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  if (!instance) return std::unexpected(std::move(instance.error()));
  return store.call(Func{store.export_of(*instance, name)->ref}, {});
}

TEST(WasmEngineProcess, AForkedChildCompilesAfterItsParentCompiled) {
  ASSERT_TRUE(call(module_text(1), "f"));
  EXPECT_EQ(in_child([] {
              Outcome<std::vector<std::int32_t>> r = call(module_text(2), "f");
              return r && (*r)[0] == 2;
            }),
            0);
}

// The parent's engine compiles in parallel; the child has an engine of its
// own, which compiles on its thread. What the parent compiled is compiled
// again there, not run in the child's stores.
TEST(WasmEngineProcess, AForkedChildCompilesAgainWhatItsParentCompiled) {
  Outcome<Module> parents = Module::compile(module_text(7));
  ASSERT_TRUE(parents);
  EXPECT_EQ(in_child([&parents] {
              Store store;
              Outcome<Instance> refused = store.instantiate(*parents, {});
              if (refused || refused.error().message !=
                                 "the module was compiled before this process was forked: compile it again") {
                return false;
              }
              Outcome<Module> again = Module::compile(module_text(7));
              if (!again || again->shares_code_with(*parents)) return false;
              Outcome<Instance> instance = store.instantiate(*again, {});
              if (!instance) return false;
              Outcome<std::vector<std::int32_t>> r = store.call(Func{store.export_of(*instance, "f")->ref}, {});
              return r && (*r)[0] == 7;
            }),
            0);
}

void exit_on_segv(int) { _exit(3); }

TEST(WasmEngineProcess, OutOfBoundsAccessTrapsUnderAHostSignalHandler) {
  ASSERT_TRUE(call(module_text(3), "f"));
  EXPECT_EQ(in_child([] {
              struct sigaction action {};
              action.sa_handler = exit_on_segv;
              sigaction(SIGSEGV, &action, nullptr);
              sigaction(SIGBUS, &action, nullptr);
              Outcome<std::vector<std::int32_t>> r = call(module_text(3), "oob");
              return !r && r.error().message.find("out of bounds") != std::string::npos;
            }),
            0);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
