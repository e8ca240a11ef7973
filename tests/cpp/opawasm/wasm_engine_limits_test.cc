// The engine's defences against hostile or broken guests: memory and table
// ceilings, nesting of guest calls through host functions, guest stack, and
// traps inside nested calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opawasm/engine/wasm_engine.h"
#include "support/guest_bounds.h"

namespace solvantrix::opawasm::engine {
namespace {

using ::testing::HasSubstr;
using Results = Outcome<std::vector<std::int32_t>>;

// Looks the export up by name and calls it as a function with i32 arguments. A missing export
// becomes a Failure naming it with no host error, and the export's kind is not checked.
Outcome<std::vector<std::int32_t>> call_export(Store& store, Instance instance, std::string_view name,
                                               const std::vector<std::int32_t>& args) {
  std::optional<Extern> f = store.export_of(instance, name);
  if (!f) return std::unexpected(Failure{"no export " + std::string(name), {}});
  return store.call(Func{f->ref}, args);
}

// A memory maps little more than its size, so it moves as it grows: in
// steps of every size up to the ceiling, what the guest wrote stays, and
// the guest reaches its last byte.
TEST(WasmEngineLimits, MemoryGrowthStopsAtTheCeilingInsideTheGuest) {
  // The guest works on a host-made memory imported as env.memory of at least one page; grow
  // returns memory.grow's result, either the old page count or -1.
  Outcome<Module> module = Module::compile(R"((module
    (import "env" "memory" (memory 1))
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "store") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
    (func (export "load") (param i32) (result i32) (i32.load (local.get 0)))))");
  ASSERT_TRUE(module) << module.error().message;
  Store store;
  // No maximum is declared, so only the engine ceiling kMaxMemoryPages stops growth.
  Outcome<Memory> memory = store.new_memory(MemoryLimits{1, std::nullopt});
  ASSERT_TRUE(memory);
  Outcome<Instance> instance = store.instantiate(*module, {{"env", "memory", Extern{ExternKind::Memory, memory->ref}}});
  ASSERT_TRUE(instance) << instance.error().message;
  // A marker at address 100 that must survive every move of the memory as it grows.
  ASSERT_TRUE(call_export(store, *instance, "store", {100, 0x5a5a5a5a}));

  std::int32_t pages = 1;
  const auto to_ceiling = static_cast<std::int32_t>(kMaxMemoryPages);
  // Steps of 1, 14, 100 and 1000 take the memory from 1 page to 1116, and the last step adds
  // exactly what remains, so the loop ends at kMaxMemoryPages.
  for (std::int32_t step : {1, 14, 100, 1000, to_ceiling - 1116}) {
    Results grown = call_export(store, *instance, "grow", {step});
    ASSERT_TRUE(grown) << grown.error().message;
    // memory.grow returns the page count before growing, which pages tracks.
    EXPECT_EQ((*grown)[0], pages) << step;
    pages += step;
    // Address of the last four bytes of the grown memory. At the 256 MiB ceiling the product still
    // fits in int32. Storing the page count there shows the guest reaches its new end.
    const std::int32_t last_word = pages * static_cast<std::int32_t>(kPageSize) - 4;
    ASSERT_TRUE(call_export(store, *instance, "store", {last_word, pages}));
    Results marker = call_export(store, *instance, "load", {100});
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)[0], 0x5a5a5a5a) << step;
    Results last = call_export(store, *instance, "load", {last_word});
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[0], pages);
    // The host's view reads the same marker bytes the guest stored, so it follows the memory to
    // its new place instead of keeping the old one.
    EXPECT_EQ(store.memory_view(*memory).substr(100, 4), "ZZZZ") << step;
  }
  EXPECT_EQ(store.memory_size(*memory), kMaxMemoryBytes);

  // Past the ceiling, memory.grow returns -1 inside the guest rather than trapping, so the call
  // itself succeeds.
  Results past = call_export(store, *instance, "grow", {1});
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ((*past)[0], -1);
  EXPECT_EQ(store.memory_pages(*memory), kMaxMemoryPages);
  // Growth asked for by the host is refused at the ceiling too.
  EXPECT_FALSE(store.grow_memory(*memory, 1));
}

// The heap of a guest's garbage-collected objects is a memory the host
// makes too; allocating a few million objects grows it many times over.
TEST(WasmEngineLimits, GarbageCollectedObjectsLiveInGrowingMemoriesToo) {
  // chain builds a linked list of n structs, each holding its index and the previous head. It
  // returns the index of the second node, n - 2, so 2,000,000 gives 1,999,998. An n below 2 would
  // trap on the null reference.
  Outcome<Module> module = Module::compile(R"((module
    (type $pair (struct (field i32) (field (ref null $pair))))
    (func (export "chain") (param $n i32) (result i32)
      (local $head (ref null $pair)) (local $i i32)
      (loop $more
        (local.set $head (struct.new $pair (local.get $i) (local.get $head)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $more (i32.lt_u (local.get $i) (local.get $n))))
      (struct.get $pair 0 (ref.as_non_null (struct.get $pair 1 (local.get $head)))))))");
  ASSERT_TRUE(module) << module.error().message;
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance) << instance.error().message;
  Results r = call_export(store, *instance, "chain", {2'000'000});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], 1'999'998);
}

// Limits the address space of the calling process to what it uses now and
// `more` bytes; false when that fails.
bool limit_address_space_to_more(rlim_t more) {
  // VmSize is given in kB, so shifting left by 10 gives bytes; substr(7) leaves the spaces and
  // unit, which stoull skips and stops at. If no VmSize line is found, in_use stays 0 and no limit
  // is set.
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t in_use = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) in_use = std::stoull(line.substr(7)) << 10;
  }
  // Soft and hard limits are both set, so the process cannot raise them again. The limit holds for
  // the whole process, which is why the callers run in a child.
  const rlimit limit{in_use + more, in_use + more};
  return in_use != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

// A thousand stores in a process under an address-space limit, as a reader
// of a bundle of a thousand capsules holds them: each store adds about
// what its memory holds, not the most it may reach. Run in a child, which
// alone gets the limit.
TEST(WasmEngineLimits, StoresTakeAboutWhatTheirMemoryHolds) {
  // kStores << 19 is the address space left: 1000 times 512 KiB, about 500 MiB.
  constexpr std::size_t kStores = 1000;
  // 512 KiB a store: its memory of 128 KiB and the store itself.
  EXPECT_EQ(solvantrix::testing::in_child([&] {
              if (!limit_address_space_to_more(rlim_t{kStores} << 19)) return false;
              // Compiled here: a forked child runs only what it compiled.
              Outcome<Module> module = Module::compile(R"((module
                (import "env" "memory" (memory 2))
                (func (export "touch") (result i32)
                  (i32.store (i32.const 131068) (i32.const 7)) (i32.load (i32.const 131068)))))");
              if (!module) return false;
              // Every store stays alive in this vector, so all thousand count against the limit at
              // once.
              std::vector<std::unique_ptr<Store>> stores;
              // touch writes and reads the word at 131068, the last four bytes of the two pages,
              // so each store's memory is used up to its end.
              for (std::size_t i = 0; i < kStores; ++i) {
                auto store = std::make_unique<Store>();
                Outcome<Memory> memory = store->new_memory(MemoryLimits{2, std::nullopt});
                // Each step runs only when the one before succeeded, and otherwise carries its
                // failure forward, so the single check below reports whichever step failed first.
                Outcome<Instance> instance =
                    memory ? store->instantiate(*module, {{"env", "memory", Extern{ExternKind::Memory, memory->ref}}})
                           : std::unexpected(memory.error());
                Results touched =
                    instance ? call_export(*store, *instance, "touch", {}) : std::unexpected(instance.error());
                if (!touched || (*touched)[0] != 7) {
                  // Names the failing store on stderr, since the child reports only its result.
                  std::fprintf(stderr, "store %zu: %s\n", i, touched ? "wrong value" : touched.error().message.c_str());
                  return false;
                }
                stores.push_back(std::move(store));
              }
              return true;
            }),
            0);
}

// Past the address space left, memory.grow fails in the guest (-1), which
// goes on with what it has, and the host's growth fails.
TEST(WasmEngineLimits, GrowthPastTheAddressSpaceLeftFailsInsideTheGuest) {
  EXPECT_EQ(solvantrix::testing::in_child([&] {
              Outcome<Module> module = Module::compile(R"((module
                (import "env" "memory" (memory 1))
                (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
                (func (export "store") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
                (func (export "load") (param i32) (result i32) (i32.load (local.get 0)))))");
              if (!module) return false;
              Store store;
              Outcome<Memory> memory = store.new_memory(MemoryLimits{1, std::nullopt});
              if (!memory) return false;
              Outcome<Instance> instance =
                  store.instantiate(*module, {{"env", "memory", Extern{ExternKind::Memory, memory->ref}}});
              // The marker 7 goes in before the limit is set, so finding it after the refusals
              // shows the guest kept what it had.
              if (!instance || !call_export(store, *instance, "store", {100, 7})) return false;
              // 48 << 20 bytes is 48 MiB more address space.
              if (!limit_address_space_to_more(rlim_t{48} << 20)) return false;
              std::int32_t refused_at = 0;
              // Grows by 16 pages at a time, and refused_at records the page count at the first
              // -1. Reaching the ceiling without a refusal leaves refused_at at 0, which the final
              // check rejects.
              for (std::int32_t pages = 1; pages < static_cast<std::int32_t>(kMaxMemoryPages) && refused_at == 0;) {
                Results grown = call_export(store, *instance, "grow", {16});
                if (!grown) return false;
                if ((*grown)[0] == -1) refused_at = pages;
                else pages += 16;
              }
              Results marker = call_export(store, *instance, "load", {100});
              // After the guest's refusal, the host asks for 1000 more pages, which must fail with
              // the engine's own message.
              Status host_growth = store.grow_memory(*memory, 1000);
              std::fprintf(stderr, "refused at %d pages; host: %s\n", refused_at,
                           host_growth ? "grew" : host_growth.error().message.c_str());
              // Refused at the 48 MiB left (768 pages more), not at 32 MiB
              // for want of room to grow beyond.
              return refused_at > 720 && refused_at <= 769 && marker && (*marker)[0] == 7 &&
                     store.memory_pages(*memory) == static_cast<std::uint64_t>(refused_at) && !host_growth &&
                     host_growth.error().message.find("failed to grow memory from") == 0;
            }),
            0);
}

TEST(WasmEngineLimits, RefusesAMemoryAboveTheCeiling) {
  Store store;
  EXPECT_TRUE(store.new_memory(MemoryLimits{kMaxMemoryPages, std::nullopt}));
  // A memory of exactly kMaxMemoryPages is allowed, but one page more is refused when the memory
  // is made, with a message naming both counts.
  Outcome<Memory> too_big = store.new_memory(MemoryLimits{kMaxMemoryPages + 1, std::nullopt});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "memory of 4097 pages exceeds the limit of 4096 pages (256 MiB)");
}

TEST(WasmEngineLimits, TableGrowthStopsAtTheCeilingInsideTheGuest) {
  Outcome<Module> module = Module::compile(R"((module
    (table $t 1 funcref)
    (func (export "grow") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))
    (func (export "size") (result i32) (table.size $t))))");
  ASSERT_TRUE(module) << module.error().message;
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance) << instance.error().message;

  // The table starts with 1 element, so growing by kMaxTableElements - 1 returns the old size 1
  // and reaches the ceiling exactly. One more returns -1 inside the guest and leaves the size at
  // the ceiling.
  Results grown = call_export(store, *instance, "grow", {static_cast<std::int32_t>(kMaxTableElements - 1)});
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_EQ((*grown)[0], 1);
  Results past = call_export(store, *instance, "grow", {1});
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ((*past)[0], -1);
  Results size = call_export(store, *instance, "size", {});
  ASSERT_TRUE(size);
  EXPECT_EQ((*size)[0], static_cast<std::int32_t>(kMaxTableElements));
}

TEST(WasmEngineLimits, RefusesTablesAndMemoriesPastTheBounds) {
  const auto repeated = [](std::string_view item, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += item;
    return out;
  };
  struct Case {
    std::string name;
    std::string source;
    bool with_host_memory;
    std::string message;  // empty: instantiates
  };
  // A table's initial size is checked against the ceiling of 1000000 elements, even when its
  // declared maximum is larger. Four tables instantiate but five do not. One memory of the
  // module's own beside the imported host memory is accepted; two beside it, or three with no
  // import, are refused.
  const std::vector<Case> cases = {
      {"table at the ceiling", "(module (table 1000000 funcref))", false, ""},
      {"table past the ceiling", "(module (table 1000001 funcref))", false,
       "table of 1000001 elements exceeds the limit of 1000000 elements"},
      {"table past the ceiling, with a maximum", "(module (table 2000000 3000000 externref))", false,
       "table of 2000000 elements exceeds the limit of 1000000 elements"},
      {"four tables", "(module " + repeated("(table 10 funcref)", 4) + ")", false, ""},
      {"five tables", "(module " + repeated("(table 10 funcref)", 5) + ")", false,
       "module defines 5 tables, more than the limit of 4"},
      {"a memory of its own beside the host's", R"((module (import "env" "memory" (memory 1)) (memory 1)))", true,
       ""},
      {"two memories of its own beside the host's",
       R"((module (import "env" "memory" (memory 1)) (memory 1) (memory 1)))", true, "memory count too high"},
      {"three memories of its own", "(module (memory 1) (memory 1) (memory 1))", false, "memory count too high"},
  };
  for (const Case& c : cases) {
    // Every source compiles, because the bounds are enforced only when the module is instantiated.
    Outcome<Module> module = Module::compile(c.source);
    ASSERT_TRUE(module) << c.name << ": " << module.error().message;
    Store store;
    std::vector<Definition> definitions;
    // Only cases that import env.memory get a host memory; the rest instantiate with no
    // definitions.
    if (c.with_host_memory) {
      Outcome<Memory> memory = store.new_memory(MemoryLimits{1, std::nullopt});
      ASSERT_TRUE(memory) << c.name;
      definitions.push_back({"env", "memory", Extern{ExternKind::Memory, memory->ref}});
    }
    Outcome<Instance> instance = store.instantiate(*module, definitions);
    if (c.message.empty()) {
      EXPECT_TRUE(instance) << c.name << ": " << instance.error().message;
    } else {
      ASSERT_FALSE(instance) << c.name;
      EXPECT_THAT(instance.error().message, HasSubstr(c.message)) << c.name;
    }
  }
}

// "run" calls the host function "again", which calls "run" again, without
// end.
TEST(WasmEngineLimits, BoundsGuestCallsNestedThroughHostFunctions) {
  // run passes its argument plus one to again, and again passes it back to run unchanged, so p[0]
  // is the nesting depth of the current host call.
  Outcome<Module> module = Module::compile(R"((module
    (import "host" "again" (func $again (param i32) (result i32)))
    (func (export "run") (param i32) (result i32) (call $again (i32.add (local.get 0) (i32.const 1))))))");
  ASSERT_TRUE(module);
  Store store;
  int deepest = 0;
  Outcome<Func> again = store.new_host_func(i32_func_type(1, 1), [&](Caller& caller, const std::vector<std::int32_t>& p) {
    deepest = std::max(deepest, p[0]);
    std::optional<Extern> run = caller.export_of("run");
    if (!run) return Results(std::unexpected(Failure{"no run", {}}));
    // Re-enters the same store from inside the host function. A refusal at the next level comes
    // back here and is returned outward unchanged through every level.
    return caller.store().call(Func{run->ref}, {p[0]});
  });
  ASSERT_TRUE(again);
  Outcome<Instance> instance = store.instantiate(*module, {{"host", "again", Extern{ExternKind::Func, again->ref}}});
  ASSERT_TRUE(instance);

  Results r = call_export(store, *instance, "run", {0});
  ASSERT_FALSE(r);
  // The deepest depth seen inside the host is kMaxNestedCalls; the call one level below it is
  // refused with this message, failing the whole chain.
  EXPECT_EQ(r.error().message, "guest calls nested through host functions deeper than 8 levels");
  EXPECT_EQ(deepest, static_cast<int>(kMaxNestedCalls));
}

TEST(WasmEngineLimits, DeepGuestRecursionTrapsAndTheStoreGoesOn) {
  // down recurses with no base case, so only the engine's stack limit ends it.
  Outcome<Module> module = Module::compile(R"((module
    (func $down (export "down") (param i32) (result i32)
      (i32.add (call $down (i32.add (local.get 0) (i32.const 1))) (i32.const 1)))
    (func (export "one") (result i32) (i32.const 1))))");
  ASSERT_TRUE(module);
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance);
  Results r = call_export(store, *instance, "down", {0});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("call stack exhausted"));
  // After the stack-exhaustion trap, the same store and instance still run other exports.
  Results next = call_export(store, *instance, "one", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)[0], 1);
}

// "run" calls the host function "outer", which calls back into "boom",
// which traps.
TEST(WasmEngineLimits, GuestTrapInsideANestedHostCallFailsTheOuterCall) {
  Outcome<Module> module = Module::compile(R"((module
    (import "host" "outer" (func $outer (result i32)))
    (func (export "run") (result i32) (call $outer))
    (func (export "boom") (result i32) unreachable)
    (func (export "ok") (result i32) (i32.const 5))))");
  ASSERT_TRUE(module);
  Store store;
  std::optional<std::string> seen_inside;
  Outcome<Func> outer = store.new_host_func(i32_func_type(0, 1), [&](Caller& caller, const std::vector<std::int32_t>&) {
    // boom exists in this module, so the lookup result is used without a check.
    Results inner = caller.store().call(Func{caller.export_of("boom")->ref}, {});
    if (!inner) seen_inside = inner.error().message;
    // The host returns the inner failure unchanged, so the outer call fails with the trap's
    // message.
    return inner;
  });
  ASSERT_TRUE(outer);
  Outcome<Instance> instance = store.instantiate(*module, {{"host", "outer", Extern{ExternKind::Func, outer->ref}}});
  ASSERT_TRUE(instance);

  Results r = call_export(store, *instance, "run", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("unreachable"));
  EXPECT_EQ(seen_inside, std::optional<std::string>(r.error().message));
  // The failure carries no host error, so a trap passed back through a host function is still
  // reported as a guest trap.
  EXPECT_FALSE(r.error().host_error.has_value());
  Results next = call_export(store, *instance, "ok", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)[0], 5);
}

// "run" calls the host function "outer", which calls "boom" (which traps)
// when asked to, then "count" twice; "count" counts its runs.
TEST(WasmEngineLimits, AHostFunctionCannotCallTheGuestAgainAfterACallBackFailed) {
  // count increments the mutable global runs, starting at 0, and returns it, so its results show
  // how often it actually ran.
  Outcome<Module> module = Module::compile(R"((module
    (import "host" "outer" (func $outer (result i32)))
    (global $runs (mut i32) (i32.const 0))
    (func (export "run") (result i32) (call $outer))
    (func (export "boom") (result i32) unreachable)
    (func (export "count") (result i32)
      (global.set $runs (i32.add (global.get $runs) (i32.const 1)))
      (global.get $runs))))");
  ASSERT_TRUE(module);
  Store store;
  bool boom_first = true;
  std::vector<std::string> seen;
  Outcome<Func> outer = store.new_host_func(i32_func_type(0, 1), [&](Caller& caller, const std::vector<std::int32_t>&) {
    // Cleared at each host call, so seen holds only the latest run.
    seen.clear();
    if (boom_first) {
      Results boom = caller.store().call(Func{caller.export_of("boom")->ref}, {});
      seen.push_back(boom ? "returned" : boom.error().message);
    }
    Results last;
    // Once boom has failed inside this host call, both calls to count are refused with boom's
    // failure, as the checks below show.
    for (int i = 0; i < 2; ++i) {
      last = caller.store().call(Func{caller.export_of("count")->ref}, {});
      seen.push_back(last ? std::to_string((*last)[0]) : last.error().message);
    }
    return last;
  });
  ASSERT_TRUE(outer);
  Outcome<Instance> instance = store.instantiate(*module, {{"host", "outer", Extern{ExternKind::Func, outer->ref}}});
  ASSERT_TRUE(instance);

  Results r = call_export(store, *instance, "run", {});
  ASSERT_FALSE(r);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], HasSubstr("unreachable"));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  // The outer call fails with that same failure, which last holds.
  EXPECT_EQ(r.error().message, seen[0]);

  // The refused calls never ran, and the next host call starts clean.
  boom_first = false;
  // With no trap, count returns 1 then 2. runs was still 0, so the two refused calls never ran,
  // and the earlier failure does not carry into this host call.
  Results next = call_export(store, *instance, "run", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

// Looking up the same export twice, function or memory, returns the same ref, so repeated lookups
// add no handles to the store.
TEST(WasmEngineLimits, RepeatedExportLookupsReuseOneHandle) {
  Outcome<Module> module = Module::compile(R"((module (func (export "f")) (memory (export "m") 1)))");
  ASSERT_TRUE(module);
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance);
  for (std::string_view name : {"f", "m"}) {
    std::optional<Extern> first = store.export_of(*instance, name);
    std::optional<Extern> second = store.export_of(*instance, name);
    ASSERT_TRUE(first && second) << name;
    EXPECT_EQ(first->ref, second->ref) << name;
  }
}

// The builtin bridge looks its exports up through the caller on every
// builtin call; those lookups must not grow the store either.
TEST(WasmEngineLimits, RepeatedCallerExportLookupsReuseOneHandle) {
  Outcome<Module> module = Module::compile(R"((module
    (import "host" "look" (func $look (result i32)))
    (func (export "f") (result i32) (i32.const 1))
    (func (export "run") (result i32) (call $look))))");
  ASSERT_TRUE(module);
  Store store;
  std::vector<std::size_t> seen;
  Outcome<Func> look = store.new_host_func(i32_func_type(0, 1), [&](Caller& caller, const std::vector<std::int32_t>&) {
    std::optional<Extern> f = caller.export_of("f");
    if (!f) return Results(std::unexpected(Failure{"no f", {}}));
    // Records the handle that the caller's lookup returns on each call.
    seen.push_back(f->ref);
    return Results(std::vector<std::int32_t>{0});
  });
  ASSERT_TRUE(look);
  Outcome<Instance> instance = store.instantiate(*module, {{"host", "look", Extern{ExternKind::Func, look->ref}}});
  ASSERT_TRUE(instance);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call_export(store, *instance, "run", {}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  // The caller's lookup and the store's own lookup give the same handle for f.
  EXPECT_EQ(store.export_of(*instance, "f")->ref, seen[0]);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
