/*
 * Tests the WebAssembly engine wrapper: compiling text and binary modules, instantiating them in a
 * Store with host functions as imports, calling exports, and reading failures through Outcome. A
 * fixture guest whose host function calls back into the guest checks re-entrant calls and that a
 * host function's Failure, with its std::any payload, reaches the outermost call. Further cases
 * check what a compiled module reports about its imports and data segments, how instantiation
 * names a faulty import, and how memories are made, written, grown and bounded by their limits.
 */
#include "opawasm/engine/wasm_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solvantrix::opawasm::engine {
namespace {

using ::testing::HasSubstr;

// The guest calls "host.outer", which calls back into the guest's "inner",
// which calls "host.fail".
constexpr std::string_view kReentrant = R"((module
  (import "host" "outer" (func $outer (param i32) (result i32)))
  (import "host" "fail" (func $fail (param i32) (result i32)))
  (memory (export "mem") 1)
  (func (export "run") (param i32) (result i32) (call $outer (local.get 0)))
  (func (export "inner") (param i32) (result i32)
    (if (result i32) (local.get 0)
      (then (call $fail (local.get 0)))
      (else (i32.const 41))))
  (func (export "add_one") (param i32) (result i32) (i32.add (local.get 0) (i32.const 1))))
)";

// Payload a host function puts in Failure::host_error; the tests get it back with std::any_cast to
// show that the very object raised on the host side comes out of the outer call.
struct Raised {
  std::string message;
  int code;
};

// Defines "host.outer" and "host.fail" and instantiates kReentrant.
struct ReentrantGuest {
  Store store;
  // Default handle until the constructor stores the instantiated one; it is only used with
  // `store`, through store.export_of.
  Instance instance{};
  // What "host.outer" does with the result of its call back into "inner".
  bool swallow_nested_failure = false;

  // Compiles kReentrant, makes the two host functions in `store` and instantiates with them,
  // matched to the imports by module and field name.
  ReentrantGuest() {
    Outcome<Module> module = Module::compile(kReentrant);
    EXPECT_TRUE(module) << module.error().message;
    using Results = Outcome<std::vector<std::int32_t>>;
    // Looks up "inner" among the calling instance's exports, calls it through the same store and
    // adds 1. Traced: run(0) calls outer(0), inner(0) returns 41, outer returns 42; run(7) calls
    // inner(7), which calls fail(7).
    Outcome<Func> outer =
        store.new_host_func(i32_func_type(1, 1), [this](Caller& caller, const std::vector<std::int32_t>& p) -> Results {
          std::optional<Extern> inner = caller.export_of("inner");
          if (!inner) return std::unexpected(Failure{"no inner", {}});
          Results r = caller.store().call(Func{inner->ref}, {p[0]});
          if (!r) {
            // Hands back 0 as if nothing went wrong;
            // HostFunctionCannotContinueAfterItsCallBackTrapped shows the outer call fails anyway.
            if (swallow_nested_failure) return std::vector<std::int32_t>{0};
            return std::unexpected(std::move(r.error()));
          }
          return std::vector<std::int32_t>{(*r)[0] + 1};
        });
    Outcome<Func> fail =
        store.new_host_func(i32_func_type(1, 1), [](Caller&, const std::vector<std::int32_t>& p) -> Results {
          // Fails on every call: message "refused N" and a Raised whose code is the argument N.
          return std::unexpected(Failure{"refused " + std::to_string(p[0]), std::any(Raised{"refused", p[0]})});
        });
    Outcome<Instance> made =
        store.instantiate(*module, {{"host", "outer", Extern{ExternKind::Func, outer->ref}},
                                    {"host", "fail", Extern{ExternKind::Func, fail->ref}}});
    EXPECT_TRUE(made) << made.error().message;
    instance = *made;
  }

  // Calls the export `name` of the instance with one i32 argument.
  Outcome<std::vector<std::int32_t>> call(std::string_view name, std::int32_t arg) {
    std::optional<Extern> f = store.export_of(instance, name);
    EXPECT_TRUE(f.has_value()) << name;
    return store.call(Func{f->ref}, {arg});
  }
};

TEST(WasmEngine, CallsBackIntoTheGuestFromAHostFunction) {
  ReentrantGuest guest;
  Outcome<std::vector<std::int32_t>> r = guest.call("run", 0);
  ASSERT_TRUE(r) << r.error().message;
  // 41 from "inner" plus the 1 added by "host.outer", as traced in the fixture.
  EXPECT_EQ(*r, std::vector<std::int32_t>{42});
}

TEST(WasmEngine, HostErrorReachesTheOuterCallUnchanged) {
  ReentrantGuest guest;
  Outcome<std::vector<std::int32_t>> r = guest.call("run", 7);
  ASSERT_FALSE(r);
  // The host's message comes out with no text added by the engine, although the failure crossed
  // two guest frames and "host.outer".
  EXPECT_EQ(r.error().message, "refused 7");
  const Raised* raised = std::any_cast<Raised>(&r.error().host_error);
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(raised->code, 7);

  // The trap left no damage: the store serves the next calls.
  Outcome<std::vector<std::int32_t>> again = guest.call("run", 0);
  ASSERT_TRUE(again) << again.error().message;
  // Same 42 as on a fresh fixture.
  EXPECT_EQ(*again, std::vector<std::int32_t>{42});
}

TEST(WasmEngine, HostFunctionCannotContinueAfterItsCallBackTrapped) {
  ReentrantGuest guest;
  guest.swallow_nested_failure = true;
  // "host.outer" returns {0} after its call back failed, yet the call fails with the nested
  // "refused 3": the trap inside the callback decides the result, not the host function's return
  // value.
  Outcome<std::vector<std::int32_t>> r = guest.call("run", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused 3");
  EXPECT_NE(std::any_cast<Raised>(&r.error().host_error), nullptr);
  // A later call into a different export still works after the swallowed trap.
  Outcome<std::vector<std::int32_t>> next = guest.call("add_one", 1);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, std::vector<std::int32_t>{2});
}

TEST(WasmEngine, GuestTrapHasNoHostError) {
  Outcome<Module> module = Module::compile(R"((module (func (export "boom") (result i32) unreachable)))");
  ASSERT_TRUE(module);
  Store store;
  Outcome<Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance);
  Outcome<std::vector<std::int32_t>> r = store.call(Func{store.export_of(*instance, "boom")->ref}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("unreachable"));
  // No host function ran, so no payload is attached.
  EXPECT_FALSE(r.error().host_error.has_value());
}

TEST(WasmEngine, CompilesTextAndBinaryAndReportsBadInput) {
  // (module (func (export "f") (result i32) i32.const 5)) in binary form.
  const std::string binary(
      "\0asm\1\0\0\0\1\5\1\x60\0\1\x7f\3\2\1\0\7\5\1\1f\0\0\n\6\1\4\0\x41\5\x0b", 34);
  // The std::string above is built with an explicit length of 34 because the bytes hold NULs; the
  // const char* constructor would stop at the first one.
  Outcome<Module> from_binary = Module::compile(binary);
  ASSERT_TRUE(from_binary) << from_binary.error().message;
  Store store;
  Outcome<Instance> instance = store.instantiate(*from_binary, {});
  ASSERT_TRUE(instance);
  Outcome<std::vector<std::int32_t>> five = store.call(Func{store.export_of(*instance, "f")->ref}, {});
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, std::vector<std::int32_t>{5});

  Outcome<std::string> converted = text_to_binary(R"((module (func (export "f") (result i32) i32.const 5)))");
  ASSERT_TRUE(converted) << converted.error().message;
  // The text form converts to exactly the hand-written bytes.
  EXPECT_EQ(*converted, binary);

  // A function declaring an i32 result with an empty body, an unknown module field, and the binary
  // cut to its first 20 bytes: each fails with a non-empty message.
  const std::vector<std::string> bad = {"(module (func (result i32)))", "(module (oops))", binary.substr(0, 20)};
  for (const std::string& source : bad) {
    Outcome<Module> module = Module::compile(source);
    ASSERT_FALSE(module) << source;
    EXPECT_FALSE(module.error().message.empty()) << source;
  }
  EXPECT_FALSE(text_to_binary("(module (oops))"));
}

TEST(WasmEngine, ReportsImportsAndConstantDataExtent) {
  Outcome<Module> module = Module::compile(R"((module
    (import "env" "memory" (memory 3 9))
    (import "env" "f" (func (param i32)))
    (global $g (import "env" "g") i32)
    (data (i32.const 70000) "abcd")
    (data (i32.const 10) "x")
    (data (global.get $g) "not constant, not counted")
    (data "passive"))
  )");
  ASSERT_TRUE(module) << module.error().message;
  ASSERT_EQ(module->imports().size(), 3u);
  EXPECT_EQ(module->imports()[0].kind, ExternKind::Memory);
  ASSERT_TRUE(module->imports()[0].memory.has_value());
  EXPECT_EQ(module->imports()[0].memory->min_pages, 3u);
  EXPECT_EQ(module->imports()[0].memory->max_pages, std::optional<std::uint64_t>(9));
  EXPECT_EQ(module->imports()[1].kind, ExternKind::Func);
  // The largest end of the active segments with constant offsets: 70000 + 4 bytes of "abcd" =
  // 70004; the segment at 10 ends at 11; the global-offset and the passive segments are left out.
  EXPECT_EQ(module->active_data_end(), 70004u);
}

TEST(WasmEngine, InstantiationNamesTheFaultyImport) {
  Outcome<Module> module = Module::compile(R"((module (import "env" "f" (func (param i32)))))");
  ASSERT_TRUE(module);
  Store store;
  Outcome<Instance> missing = store.instantiate(*module, {});
  ASSERT_FALSE(missing);
  // The error names the import by module and field.
  EXPECT_EQ(missing.error().message, "unknown import: `env::f` has not been defined");

  // Two params and no result, against the import's one param: the import exists but has the wrong
  // type.
  Outcome<Func> wrong = store.new_host_func(i32_func_type(2, 0), [](Caller&, const std::vector<std::int32_t>&) {
    return Outcome<std::vector<std::int32_t>>(std::vector<std::int32_t>{});
  });
  ASSERT_TRUE(wrong);
  Outcome<Instance> mismatch = store.instantiate(*module, {{"env", "f", Extern{ExternKind::Func, wrong->ref}}});
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().message, HasSubstr("incompatible import type for `env::f`"));
}

TEST(WasmEngine, MemoryWritesStayInBoundsAndGrowthKeepsContents) {
  Store store;
  Outcome<Memory> memory = store.new_memory(MemoryLimits{1, std::nullopt});
  ASSERT_TRUE(memory);
  EXPECT_EQ(store.memory_size(*memory), kPageSize);
  // Three bytes at kPageSize - 3 fill the page exactly; at kPageSize - 2 the last byte would fall
  // past the end.
  ASSERT_TRUE(store.write_memory(*memory, kPageSize - 3, "end"));
  Status past_end = store.write_memory(*memory, kPageSize - 2, "end");
  ASSERT_FALSE(past_end);
  EXPECT_THAT(past_end.error().message, HasSubstr("out of bounds"));
  // Even an empty write fails when its offset lies beyond the end.
  EXPECT_FALSE(store.write_memory(*memory, kPageSize + 1, ""));

  // Growing by 2 pages from 1 gives 3, and the bytes written before stay where they were.
  ASSERT_TRUE(store.grow_memory(*memory, 2));
  EXPECT_EQ(store.memory_pages(*memory), 3u);
  EXPECT_EQ(store.memory_view(*memory).substr(kPageSize - 3, 3), "end");
  // 65537 pages is one more than allowed, as the next test's messages show.
  EXPECT_FALSE(store.new_memory(MemoryLimits{65537, std::nullopt}));
}

TEST(WasmEngine, MemoryLimitsAcceptAMaximumEqualToTheMinimum) {
  struct Case {
    MemoryLimits limits;
    const char* failure;  // nullptr: the memory is made
  };
  const Case cases[] = {
      {MemoryLimits{2, 2}, nullptr},
      {MemoryLimits{2, 3}, nullptr},
      {MemoryLimits{0, 0}, nullptr},
      {MemoryLimits{3, 2}, "memory minimum size is larger than its maximum size"},
      {MemoryLimits{1, 65537}, "memory size must be at most 65536 pages (4GiB)"},
  };
  for (const Case& c : cases) {
    Store store;
    Outcome<Memory> memory = store.new_memory(c.limits);
    // Every case sets max_pages, so dereferencing it here has a value.
    const std::string name = std::to_string(c.limits.min_pages) + ".." + std::to_string(*c.limits.max_pages);
    if (c.failure == nullptr) {
      ASSERT_TRUE(memory) << name << ": " << memory.error().message;
      EXPECT_EQ(store.memory_pages(*memory), c.limits.min_pages) << name;
    } else {
      ASSERT_FALSE(memory) << name;
      EXPECT_EQ(memory.error().message, c.failure) << name;
    }
  }
  // At its maximum, a memory grows no further.
  Store store;
  Outcome<Memory> full = store.new_memory(MemoryLimits{2, 2});
  ASSERT_TRUE(full);
  // Growing past max_pages fails and leaves the page count unchanged.
  EXPECT_FALSE(store.grow_memory(*full, 1));
  EXPECT_EQ(store.memory_pages(*full), 2u);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
