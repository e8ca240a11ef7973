/*
 * Tests the helpers that move data between host and guest memory: alloc_str, load_json, the typed
 * bindings of the malloc, free and heap-pointer exports, dump decoding, and export lookup. The
 * GuestData fixture compiles echo.wat, optionally edited, into a Runtime in its own store. It
 * reads guest memory directly to see the heap pointer, a free counter and raw bytes. Several cases
 * replace one guest export to force a failure, then check the error text and how many tracing
 * events were recorded at each level.
 */
#include "opawasm/guest_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/funcs.h"
#include "opawasm/policy.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using testing::Edit;
using ::testing::HasSubstr;

// The exact text of echo.wat's opa_malloc export, used as the anchor for edits that replace the
// allocator.
const std::string kMalloc = R"((func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0))))";

// echo.wat loaded, with its bindings at hand.
class GuestData : public ::testing::Test {
 protected:
  // runtime_ is set only after compile and Runtime::create both succeed.
  void load(const std::vector<Edit>& edits = {}) {
    std::optional<engine::Module> module =
        testing::compile(testing::edited(testing::module_source("echo.wat"), edits));
    ASSERT_TRUE(module);
    Result<Runtime> runtime = Runtime::create(store_, *module);
    ASSERT_TRUE(runtime) << runtime.error().full_text();
    runtime_.emplace(std::move(*runtime));
  }

  // Asks the guest for its heap pointer. A failed call records a non-fatal failure and gives -1.
  std::int32_t heap_pointer() {
    Result<Addr> addr = runtime_->opa_heap_ptr_get_func.call(store_);
    EXPECT_TRUE(addr);
    return addr ? addr->raw : -1;
  }
  // The guest word at testing::kFreeCount; tests compare it before and after a call to count
  // frees.
  std::int32_t frees() { return testing::guest_word(store_, runtime_->memory, testing::kFreeCount); }
  // A view of guest memory at the moment of the call. substr throws when ptr is past the end.
  std::string_view bytes_at(std::int32_t ptr, std::size_t len) {
    return store_.memory_view(runtime_->memory).substr(static_cast<std::size_t>(ptr), len);
  }

  // Owns every guest object below; the runtime is used only with this store.
  engine::Store store_;
  // Empty until load() succeeds.
  std::optional<Runtime> runtime_;
};

// Covers an empty string, a short one, and 70,000 bytes, which is more than one 65,536-byte page.
// len always counts the terminating NUL, so it is size + 1.
TEST_F(GuestData, AllocStrCopiesWithATerminatingNul) {
  load();
  for (const std::string& value : {std::string(), std::string("abc"), std::string(70'000, 'q')}) {
    Result<Heap> heap = alloc_str(runtime_->opa_malloc_func, store_, runtime_->memory, value);
    ASSERT_TRUE(heap) << heap.error().full_text();
    EXPECT_EQ(heap->len, static_cast<std::int32_t>(value.size() + 1));
    EXPECT_EQ(bytes_at(heap->ptr, value.size() + 1), value + std::string(1, '\0'));
    // The block is moved into free, which takes it over.
    ASSERT_TRUE(runtime_->opa_free_func.call(store_, std::move(*heap)));
  }
}

// The NUL at index 1 is reported as "position: 1". The heap pointer does not move, so nothing was
// allocated.
TEST_F(GuestData, AllocStrRefusesEmbeddedNulBeforeAllocating) {
  load();
  const std::int32_t before = heap_pointer();
  Result<Heap> heap = alloc_str(runtime_->opa_malloc_func, store_, runtime_->memory, std::string("a\0b", 3));
  ASSERT_FALSE(heap);
  EXPECT_THAT(heap.error().message(), HasSubstr("position: 1"));
  EXPECT_EQ(heap_pointer(), before);
}

// Each case returns a fixed address from malloc. -8 is refused as a pointer. At 131070, the 7
// bytes of "abcdef" plus NUL run to 131077, past 131072 (two pages), so the copy is out of bounds.
// Each case gets a fresh store.
TEST_F(GuestData, AllocStrRefusesBlocksOutsideMemoryAndLeaksThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(i32.const -8)", "opa_malloc returned an invalid pointer value"},
      {"(i32.const 131070)", "out of bounds"},
  };
  for (const auto& [address, message] : cases) {
    engine::Store store;
    std::optional<engine::Module> module = testing::compile(testing::edited(
        testing::module_source("echo.wat"),
        {Edit{kMalloc, R"((func (export "opa_malloc") (param i32) (result i32) )" + address + ")"}}));
    ASSERT_TRUE(module);
    Result<Runtime> runtime = Runtime::create(store, *module);
    ASSERT_TRUE(runtime) << runtime.error().full_text();
    testing::RecordingSubscriber recorder;
    Result<Heap> heap = alloc_str(runtime->opa_malloc_func, store, runtime->memory, "abcdef");
    ASSERT_FALSE(heap) << address;
    EXPECT_THAT(heap.error().message(), HasSubstr(message));
    // One warning per case, for the allocated block that is left behind.
    EXPECT_EQ(recorder.events_at(tracing::Level::Warn).size(), 1u) << address;
  }
}

TEST_F(GuestData, LoadJsonPassesTheLengthWithItsNulAndFreesTheBlock) {
  load();
  const struct {
    nlohmann::json document;
    std::string text;
  } cases[] = {
      {nlohmann::json::object(), "{}"},
      {nlohmann::json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {std::string("nul\0inside", 10), R"("nul\u0000inside")"},
  };
  for (const auto& c : cases) {
    const std::int32_t freed_before = frees();
    Result<Value> value = runtime_->load_json(store_, c.document);
    ASSERT_TRUE(value) << value.error().full_text();
    // echo.wat stores the length it was given at kLastParseLength.
    EXPECT_EQ(testing::guest_word(store_, runtime_->memory, testing::kLastParseLength),
              static_cast<std::int32_t>(c.text.size() + 1));
    EXPECT_EQ(frees(), freed_before + 1);
    // Reading the returned value as NUL-terminated text gives back the serialized text.
    Result<std::string_view> parsed = NulStr{value->raw}.read(store_, runtime_->memory);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.text);
  }
}

// 2,147,483,648 is one past the largest int32. It is refused as "invalid parameter" with a
// two-level error chain, before the guest runs, so the heap pointer stays put.
TEST_F(GuestData, MallocLengthMustFitTheGuest) {
  load();
  const std::int32_t before = heap_pointer();
  Result<Heap> too_long = runtime_->opa_malloc_func.call(store_, 2'147'483'648ULL);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid parameter");
  EXPECT_EQ(too_long.error().chain().size(), 2u);
  EXPECT_EQ(heap_pointer(), before);

  // Length 0 is allowed and returns the current heap pointer with len 0.
  Result<Heap> empty = runtime_->opa_malloc_func.call(store_, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ptr, before);
  EXPECT_EQ(empty->len, 0);
  EXPECT_FALSE(empty->freed);
  // Marks the block as handled, since the test never frees it.
  empty->freed = true;
}

// A guest allocator that only records the length it was asked for (at 520)
// and answers 8192: the largest length reaches it unchanged.
TEST_F(GuestData, LargestMallocLengthReachesTheGuest) {
  load({Edit{kMalloc, R"((func (export "opa_malloc") (param i32) (result i32)
                           (i32.store (i32.const 520) (local.get 0)) (i32.const 8192)))"}});
  // The largest int32 length reaches the guest unchanged and comes back as len.
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
  Result<Heap> largest = runtime_->opa_malloc_func.call(store_, static_cast<std::uint64_t>(kLargest));
  ASSERT_TRUE(largest) << largest.error().full_text();
  EXPECT_EQ(testing::guest_word(store_, runtime_->memory, 520), kLargest);
  EXPECT_EQ(largest->ptr, 8192);
  EXPECT_EQ(largest->len, kLargest);
  largest->freed = true;
}

// opa_free is edited to trap. The call fails with the trap's text, and exactly one "forgot to free
// heap allocation" warning is recorded for the dropped block.
TEST_F(GuestData, FailedFreeDropsTheBlockWithOneWarning) {
  load({Edit{R"((func (export "opa_free") (param i32) (i32.store)",
             R"((func (export "opa_free") (param i32) unreachable (i32.store)"}});
  Result<Heap> heap = runtime_->opa_malloc_func.call(store_, 4);
  ASSERT_TRUE(heap);
  testing::RecordingSubscriber recorder;
  Result<void> freed = runtime_->opa_free_func.call(store_, std::move(*heap));
  ASSERT_FALSE(freed);
  EXPECT_THAT(freed.error().message(), HasSubstr("unreachable"));
  const std::vector<testing::RecordedEvent> warnings = recorder.events_at(tracing::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "forgot to free heap allocation");
}

// opa_heap_ptr_get is edited to trap. The working setter records nothing. The failing getter
// records one Error under target solvantrix::opawasm::funcs, inside the span opa_heap_ptr_get,
// with the trap in its "error" field.
TEST_F(GuestData, FailingCallsLogOneErrorInTheirSpan) {
  load({Edit{R"((func (export "opa_heap_ptr_get") (result i32) (global.get $heap)))",
             R"((func (export "opa_heap_ptr_get") (result i32) unreachable))"}});
  testing::RecordingSubscriber recorder;
  ASSERT_TRUE(runtime_->opa_heap_ptr_set_func.call(store_, Addr{5000}));
  EXPECT_TRUE(recorder.events().empty());
  ASSERT_FALSE(runtime_->opa_heap_ptr_get_func.call(store_));
  const std::vector<testing::RecordedEvent> errors = recorder.events_at(tracing::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "solvantrix::opawasm::funcs");
  EXPECT_EQ(errors[0].spans, std::vector<std::string>{"opa_heap_ptr_get"});
  EXPECT_THAT(errors[0].field("error").value_or(""), HasSubstr("unreachable"));
}

TEST_F(GuestData, DecodeReadsTheDumpedTextAsTheTargetType) {
  load();
  using Table = std::map<std::string, EntrypointId>;
  const auto size = static_cast<std::int32_t>(store_.memory_size(runtime_->memory));
  // size + 1 is one byte past the end of memory, so reading fails before any text is parsed.
  Result<Table> beyond = runtime_->opa_json_dump_func.decode<Table>(store_, runtime_->memory, Value{size + 1});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "memory address out of bounds");

  const struct {
    std::string text;
    bool decodes;
  } cases[] = {{"{}", true}, {R"({"x":-5})", true}, {"{", false}, {"[1]", false}, {R"({"x":"1"})", false}};
  for (const auto& c : cases) {
    Result<Value> value = runtime_->load_json_text(store_, c.text);
    ASSERT_TRUE(value);
    Result<Table> table = runtime_->opa_json_dump_func.decode<Table>(store_, runtime_->memory, *value);
    EXPECT_EQ(table.has_value(), c.decodes) << c.text;
    if (!table) {
      EXPECT_THAT(table.error().message(), HasSubstr("at line 1")) << c.text;
    }
  }
}

// Names in messages are quoted with '"' and '\' escaped. A name that exists but is not a function
// gets its own message.
TEST(ExportLookup, QuotesNamesInMessages) {
  engine::Store store;
  engine::Outcome<engine::Module> module =
      engine::Module::compile(R"((module (global (export "g") i32 (i32.const 1))))");
  ASSERT_TRUE(module);
  engine::Outcome<engine::Instance> instance = store.instantiate(*module, {});
  ASSERT_TRUE(instance);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"we\"ird\\name", R"(could not find export "we\"ird\\name")"},
      {"g", R"(export "g" is not a function)"},
  };
  for (const auto& [name, message] : cases) {
    Result<engine::Func> found = funcs::lookup_in_instance(store, *instance, name, engine::i32_func_type(0, 1));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), message);
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
