// Guest code that never ends: every entry into the guest stops at its time
// limit with a clear failure, the store goes on working, and the limit
// holds in a forked child, which has none of its parent's threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opawasm/engine/call_ticker.h"
#include "opawasm/engine/wasm_engine.h"
#include "support/guest_bounds.h"

namespace solvantrix::opawasm::engine {
namespace {

using namespace std::chrono_literals;
using Results = Outcome<std::vector<std::int32_t>>;
using solvantrix::testing::in_child;
using solvantrix::testing::ShortGuestTimeLimit;

constexpr std::string_view kTooLong = "guest code ran longer than the time limit of 200 ms";

// "spin" never returns; "spin_inside" calls the host, which calls "spin".
constexpr std::string_view kSpinner = R"((module
  (import "host" "call_spin" (func $call_spin (result i32)))
  (func (export "spin") (result i32) (loop $forever (br $forever)) (i32.const 0))
  (func (export "spin_inside") (result i32) (call $call_spin))
  (func (export "one") (result i32) (i32.const 1))))";

struct Spinner {
  Store store;
  Instance instance{};

  Spinner() {
    Outcome<Module> module = Module::compile(kSpinner);
    EXPECT_TRUE(module) << module.error().message;
    Outcome<Func> call_spin = store.new_host_func(i32_func_type(0, 1), [](Caller& caller, const std::vector<std::int32_t>&) {
      std::optional<Extern> spin = caller.export_of("spin");
      if (!spin) return Results(std::unexpected(Failure{"no spin", {}}));
      return caller.store().call(Func{spin->ref}, {});
    });
    Outcome<Instance> made = store.instantiate(*module, {{"host", "call_spin", Extern{ExternKind::Func, call_spin->ref}}});
    EXPECT_TRUE(made) << made.error().message;
    instance = *made;
  }

  Results call(std::string_view name) { return store.call(Func{store.export_of(instance, name)->ref}, {}); }
};

TEST(WasmEngineTimeLimit, AnEndlessCallStopsAtTheLimitAndTheStoreGoesOn) {
  ShortGuestTimeLimit limit(200ms);
  Spinner spinner;
  for (std::string_view name : {"spin", "spin_inside"}) {
    const auto start = std::chrono::steady_clock::now();
    Results r = spinner.call(name);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, kTooLong) << name;
    // Not before the limit; the upper bound is loose for a busy machine, yet
    // a limit in the wrong unit or scale misses it.
    EXPECT_GE(took, 200ms) << name;
    EXPECT_LT(took, 2s) << name;
    Results next = spinner.call("one");
    ASSERT_TRUE(next) << name << ": " << next.error().message;
    EXPECT_EQ((*next)[0], 1) << name;
  }
}

TEST(WasmEngineTimeLimit, AnEndlessStartFunctionFailsTheInstantiation) {
  ShortGuestTimeLimit limit(200ms);
  Outcome<Module> module = Module::compile("(module (func $start (loop $forever (br $forever))) (start $start))");
  ASSERT_TRUE(module) << module.error().message;
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().message, kTooLong);
}

// The parent's ticker thread is not in the child: the child must start its
// own, for the stores it inherits and for the ones it makes (with an engine
// of its own). A child that hangs is killed after a minute and fails the
// case.
TEST(WasmEngineTimeLimit, HoldsInAForkedChild) {
  ShortGuestTimeLimit limit(200ms);
  Spinner parents;
  ASSERT_FALSE(parents.call("spin"));
  EXPECT_EQ(in_child([&parents] {
              Spinner childs;
              for (Spinner* spinner : {&parents, &childs}) {
                Results r = spinner->call("spin");
                if (r || r.error().message != kTooLong || !spinner->call("one")) return false;
              }
              return true;
            }),
            0);
}

TEST(WasmEngineTimeLimit, TheTickerThreadComesAndGoesWithTheCalls) {
  ShortGuestTimeLimit limit(200ms);
  Spinner spinner;
  ASSERT_TRUE(spinner.call("one"));
  EXPECT_TRUE(ticker_running());
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (ticker_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ticker_running());
  Results r = spinner.call("spin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTooLong);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
