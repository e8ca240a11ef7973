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
  if (!module) return std::move(module.failure());
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  if (!instance) return std::move(instance.failure());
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

void exit_on_segv(int) { _exit(3); }

TEST(WasmEngineProcess, OutOfBoundsAccessTrapsUnderAHostSignalHandler) {
  ASSERT_TRUE(call(module_text(3), "f"));
  EXPECT_EQ(in_child([] {
              struct sigaction action {};
              action.sa_handler = exit_on_segv;
              sigaction(SIGSEGV, &action, nullptr);
              sigaction(SIGBUS, &action, nullptr);
              Outcome<std::vector<std::int32_t>> r = call(module_text(3), "oob");
              return !r && r.failure().message.find("out of bounds") != std::string::npos;
            }),
            0);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
