// Guest code entered on threads of small and large stacks: a thread without
// room for the guest's stack allowance is refused before the guest runs,
// and deep recursion on a large one traps. Each case runs in a child
// process: a thread that overruns its stack kills the process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "opawasm/engine/thread_stack.h"
#include "opawasm/engine/wasm_engine.h"
#include "support/guest_bounds.h"

namespace solvantrix::opawasm::engine {
namespace {

using ::testing::HasSubstr;
using solvantrix::testing::in_child;

constexpr std::string_view kRecursion = R"((module
  (func $down (export "down") (param i32) (result i32)
    (i32.add (call $down (i32.add (local.get 0) (i32.const 1))) (i32.const 1)))))";

// Runs `body` on a new thread with a stack of exactly `stack_bytes`: the
// stack is the test's own, since glibc may give a thread that asks for a
// small stack a larger one that an earlier thread left behind.
void on_thread(std::size_t stack_bytes, std::function<void()> body) {
  void* stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_bytes);
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, &body) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  munmap(stack, stack_bytes);
}

// What becomes of endless guest recursion entered on a thread of
// `stack_bytes`: the failures of instantiating there and of calling there
// into an instance made on the main thread.
struct Entered {
  std::string instantiated;
  std::string called;
};

Entered enter_on_thread(std::size_t stack_bytes) {
  Entered out{"not run", "not run"};
  Outcome<Module> module = Module::compile(kRecursion);
  if (!module) return out;
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  if (!instance) return out;
  on_thread(stack_bytes, [&] {
    Store other;
    Outcome<Instance> there = other.instantiate(*module, {});
    out.instantiated = there ? "instantiated" : there.error().message;
    Outcome<std::vector<std::int32_t>> r = store.call(Func{store.export_of(*instance, "down")->ref}, {0});
    out.called = r ? "returned" : r.error().message;
  });
  return out;
}

TEST(WasmEngineStack, SmallThreadsAreRefusedAndLargeOnesTrap) {
  struct Case {
    std::size_t stack_bytes;
    std::string instantiated;
    std::string called;
  };
  const std::string kRefused = " KiB of stack left, guest code needs 768 KiB";
  const std::vector<Case> cases = {
      {std::size_t{256} << 10, kRefused, kRefused},
      {std::size_t{512} << 10, kRefused, kRefused},
      // Room for the guest's 512 KiB, not for the host functions on top.
      {std::size_t{700} << 10, kRefused, kRefused},
      {std::size_t{8} << 20, "instantiated", "call stack exhausted"},
  };
  for (const Case& c : cases) {
    // 1: the child ran and the outcome differed; -1: it crashed or hung.
    EXPECT_EQ(in_child([&] {
                const Entered entered = enter_on_thread(c.stack_bytes);
                const bool as_expected = entered.instantiated.find(c.instantiated) != std::string::npos &&
                                         entered.called.find(c.called) != std::string::npos;
                if (!as_expected) std::fprintf(stderr, "%s / %s\n", entered.instantiated.c_str(), entered.called.c_str());
                return as_expected;
              }),
              0)
        << c.stack_bytes;
  }
}

TEST(WasmEngineStack, TellsWhatTheThreadHasLeft) {
  std::optional<std::size_t> left;
  on_thread(std::size_t{1} << 20, [&] { left = stack_left(); });
  ASSERT_TRUE(left);
  EXPECT_LT(*left, std::size_t{1} << 20);
  EXPECT_GT(*left, std::size_t{1000} << 10);

  on_thread(std::size_t{256} << 10, [&] {
    Outcome<Module> module = Module::compile(kRecursion);
    ASSERT_TRUE(module);
    Store store;
    Outcome<Instance> instance = store.instantiate(*module, {});
    ASSERT_FALSE(instance);
    EXPECT_THAT(instance.error().message, ::testing::StartsWith("the calling thread has 2"));
  });
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
