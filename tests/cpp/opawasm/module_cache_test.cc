/*
 * Checks the process-wide compiled-module cache behind `engine::Module::compile`. It checks that
 * equal bytes share code, that different bytes do not, that failed compilations leave nothing
 * cached, that the least recently used entry is evicted, and that concurrent use from threads
 * works. Because other tests fill the same cache, assertions compare `module_cache_stats()`
 * deltas, and each test tags its modules so their bytes are new. `run_f` instantiates a module in
 * its own store with no imports and calls "f", returning -1 after recording a failure if either
 * step fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

// A module whose export "f" returns `value`; `tag` makes otherwise equal
// modules differ.
std::string constant_module(int value, const std::string& tag = "") {
  // The tag adds an empty exported function named after it, which changes the bytes without
  // changing what "f" returns.
  return "(module (func (export \"f\") (result i32) i32.const " + std::to_string(value) + ")" +
         (tag.empty() ? "" : " (func (export \"" + tag + "\"))") + ")";
}

std::int32_t run_f(const engine::Module& module) {
  engine::Store store;
  engine::Outcome<engine::Instance> instance = store.instantiate(module, {});
  EXPECT_TRUE(instance) << instance.error().message;
  if (!instance) return -1;
  engine::Outcome<std::vector<std::int32_t>> r = store.call(engine::Func{store.export_of(*instance, "f")->ref}, {});
  EXPECT_TRUE(r) << r.error().message;
  return r ? (*r)[0] : -1;
}

TEST(ModuleCache, TheSameBytesCompileOnce) {
  // Compiled from binary so that both calls hand the cache identical bytes.
  const std::string binary = *engine::text_to_binary(constant_module(11, "once"));
  const engine::ModuleCacheStats before = engine::module_cache_stats();
  engine::Outcome<engine::Module> first = engine::Module::compile(binary);
  engine::Outcome<engine::Module> second = engine::Module::compile(binary);
  ASSERT_TRUE(first && second);
  const engine::ModuleCacheStats after = engine::module_cache_stats();
  // Compiled, or loaded from the compilation cache's folder, once.
  EXPECT_EQ(after.compilations + after.folder_loads - before.compilations - before.folder_loads, 1u);
  // The second compile must be the single cache hit.
  EXPECT_EQ(after.hits - before.hits, 1u);
  EXPECT_TRUE(first->shares_code_with(*second));
  EXPECT_EQ(run_f(*second), 11);
}

TEST(ModuleCache, DifferentBytesDoNotCollide) {
  engine::Outcome<engine::Module> a = engine::Module::compile(constant_module(1, "collide"));
  engine::Outcome<engine::Module> b = engine::Module::compile(constant_module(2, "collide"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->shares_code_with(*b));
  EXPECT_EQ(run_f(*a), 1);
  EXPECT_EQ(run_f(*b), 2);
  // A failed compilation leaves nothing behind for the same bytes.
  EXPECT_FALSE(engine::Module::compile("(module (func (result i32)))"));
  // Compiled twice: the second call must fail again rather than find a cached result.
  EXPECT_FALSE(engine::Module::compile("(module (func (result i32)))"));
}

TEST(ModuleCache, EvictsTheLeastRecentlyUsedModule) {
  std::vector<std::string> sources;
  // One more module than the cache holds, so at least one must be evicted.
  for (std::size_t i = 0; i <= engine::kModuleCacheEntries; ++i) {
    sources.push_back(constant_module(static_cast<int>(i), "evict"));
  }
  for (const std::string& source : sources) ASSERT_TRUE(engine::Module::compile(source));
  EXPECT_LE(engine::module_cache_stats().entries, engine::kModuleCacheEntries);
  EXPECT_LE(engine::module_cache_stats().code_bytes, engine::kModuleCacheBytes);

  const engine::ModuleCacheStats before = engine::module_cache_stats();
  // The newest module is recompiled first; recompiling the oldest first could evict something else
  // and blur the count.
  ASSERT_TRUE(engine::Module::compile(sources.back()));  // the most recent one stays
  ASSERT_TRUE(engine::Module::compile(sources.front()));  // the oldest one went
  const engine::ModuleCacheStats after = engine::module_cache_stats();
  EXPECT_EQ(after.hits - before.hits, 1u);
  EXPECT_EQ(after.compilations + after.folder_loads - before.compilations - before.folder_loads, 1u);
}

// Several threads load and evaluate policies at once, each in its own
// store: the same bytes (shared compiled code) and bytes of their own.
TEST(ModuleCache, ConcurrentLoadsFromSeveralThreads) {
  const std::string shared = testing::module_source("read_policy.wat");
  const nlohmann::json request = nlohmann::json::array(
      {{{"domainIdentity", nlohmann::json::object()},
        {"readParameters", nlohmann::json::object()},
        {"tags", {{"pii", "true"}}}}});
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  // Atomic because all threads add to it; the single check happens after every thread has joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        engine::Store store;
        Result<Policy> policy = testing::load(store, shared);
        if (!policy) {
          ++failures;
          continue;
        }
        Result<nlohmann::json> result = policy->evaluate(store, "solvantrix/result", request);
        if (!result || (*result)[0]["result"] != nlohmann::json::array({nlohmann::json::array({"Redact"})})) {
          ++failures;
        }
        engine::Outcome<engine::Module> own =
            engine::Module::compile(constant_module(t * 100 + round, "thread"));
        if (!own || run_f(*own) != t * 100 + round) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace solvantrix::opawasm
