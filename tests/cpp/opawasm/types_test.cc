/*
 * Unit tests for the opawasm value types, mostly table-driven, with each failing assertion naming
 * its input. They cover which ABI major/minor pairs AbiVersion accepts, with their fastpath flag
 * and text, and Heap's end and page arithmetic, address checks and warning when dropped unfreed.
 * They also cover JSON decoding of entrypoint and builtin ids, NulStr reads from a loaded module's
 * memory, and lossy UTF-8 decoding.
 */
#include "opawasm/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "policy_fixture.h"

namespace solvantrix::opawasm {
namespace {

using ::testing::HasSubstr;

TEST(AbiVersion, AcceptsMajorOneWithNonNegativeMinors) {
  struct Case {
    std::int32_t minor;
    AbiVersion::Kind kind;
    bool fastpath;
    std::string text;
  };
  // From minor 2 upwards the version has the eval fastpath, and above 2 the text gains a
  // compatibility note. The largest int32 minor checks that formatting the number does not
  // overflow.
  const std::vector<Case> cases = {
      {0, AbiVersion::Kind::V1_0, false, "1.0"},
      {1, AbiVersion::Kind::V1_1, false, "1.1"},
      {2, AbiVersion::Kind::V1_2, true, "1.2"},
      {3, AbiVersion::Kind::V1_2Plus, true, "1.3 (1.2+ compatible)"},
      {7, AbiVersion::Kind::V1_2Plus, true, "1.7 (1.2+ compatible)"},
      {std::numeric_limits<std::int32_t>::max(), AbiVersion::Kind::V1_2Plus, true,
       "1.2147483647 (1.2+ compatible)"},
  };
  for (const Case& c : cases) {
    Result<AbiVersion> version = AbiVersion::create(1, c.minor);
    ASSERT_TRUE(version) << c.minor;
    EXPECT_EQ(version->kind(), c.kind) << c.minor;
    EXPECT_EQ(version->has_eval_fastpath(), c.fastpath) << c.minor;
    EXPECT_EQ(version->to_string(), c.text);
  }
}

TEST(AbiVersion, RefusesOtherPairs) {
  // Only major 1 with a non-negative minor is accepted; the message prints both numbers as given,
  // signs included.
  const std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, std::string>> cases = {
      {{1, -1}, "unsupported ABI version 1.-1"},
      {{0, 5}, "unsupported ABI version 0.5"},
      {{2, 0}, "unsupported ABI version 2.0"},
      {{-1, 2}, "unsupported ABI version -1.2"},
  };
  for (const auto& [pair, message] : cases) {
    Result<AbiVersion> version = AbiVersion::create(pair.first, pair.second);
    ASSERT_FALSE(version) << message;
    EXPECT_EQ(version.error().message(), message);
  }
}

TEST(Heap, EndAndPages) {
  struct Case {
    std::int32_t ptr;
    std::int32_t len;
    std::int32_t end;
    std::uint64_t pages;
  };
  // pages counts 65536-byte pages up to end, rounding up. For example, 65537 gives 2, 100 + 65436
  // = 65536 gives exactly 1, an empty block at 0 gives 0, and an end of INT32_MAX gives 32768.
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {0, 1, 1, 1}, {0, 65536, 65536, 1}, {65536, 1, 65537, 2}, {100, 65436, 65536, 1},
      {std::numeric_limits<std::int32_t>::max() - 1, 1, std::numeric_limits<std::int32_t>::max(), 32768},
  };
  for (const Case& c : cases) {
    const Heap heap(c.ptr, c.len, /*freed=*/true);
    Result<std::int32_t> end = heap.end();
    Result<std::uint64_t> pages = heap.pages();
    ASSERT_TRUE(end && pages) << c.ptr << "+" << c.len;
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(*pages, c.pages) << c.ptr << "+" << c.len;
  }
}

TEST(Heap, EndOutsideTheAddressRangeIsInvalid) {
  // INT32_MAX + 1 does not fit in int32, so end() itself fails and pages() reports the same error.
  const Heap past_max(std::numeric_limits<std::int32_t>::max(), 1, /*freed=*/true);
  ASSERT_FALSE(past_max.end());
  EXPECT_EQ(past_max.end().error().message(), "invalid heap address");
  EXPECT_EQ(past_max.pages().error().message(), "invalid heap address");

  // -10 + 5 = -5 fits, so end() succeeds, but pages() refuses an end below zero.
  const Heap negative_end(-10, 5, /*freed=*/true);
  ASSERT_TRUE(negative_end.end());
  ASSERT_FALSE(negative_end.pages());
  EXPECT_EQ(negative_end.pages().error().message(), "invalid heap address");
}

TEST(Heap, WarnsOnceWhenDroppedUnfreed) {
  testing::RecordingSubscriber recorder;
  {
    // The two-argument constructor leaves the block unfreed, so it warns when destroyed.
    Heap unfreed(8, 4);
    Heap moved = std::move(unfreed);  // the moved-from block must stay silent
  }
  { Heap released(8, 4, /*freed=*/true); }
  const std::vector<testing::RecordedEvent> warnings = recorder.events_at(tracing::Level::Warn);
  // Exactly one warning comes, from moved, because neither the moved-from heap nor the freed one
  // reports.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "forgot to free heap allocation");
  EXPECT_EQ(warnings[0].target, "solvantrix::opawasm::types");
}

TEST(GuestIds, DecodeOnlySigned32BitIntegers) {
  using Table = std::map<std::string, EntrypointId>;
  const std::vector<std::pair<std::string, std::int32_t>> good = {
      {R"({"a":0})", 0}, {R"({"a":7})", 7}, {R"({"a":2147483647})", 2147483647}, {R"({"a":-5})", -5}};
  for (const auto& [text, id] : good) {
    json::Result<Table> table = json::from_text<Table>(text);
    ASSERT_TRUE(table) << text;
    EXPECT_EQ(table->at("a"), EntrypointId{id});
  }
  // Rejected inputs are 2147483648, one past the int32 range; non-integral numbers, even 1.0
  // written with a fraction; a string of digits; and null. BuiltinId decodes by the same rules.
  for (std::string text : {R"({"a":2147483648})", R"({"a":1.5})", R"({"a":1.0})", R"({"a":"3"})", R"({"a":null})"}) {
    EXPECT_FALSE(json::from_text<Table>(text)) << text;
    using Builtins = std::map<std::string, BuiltinId>;
    EXPECT_FALSE(json::from_text<Builtins>(text)) << text;
  }
}

// NulStr::read over the memory of a loaded module: the guest's static data
// and heap leave the last page untouched.
TEST(NulStr, ReadsUpToTheFirstNulOrFails) {
  engine::Store store;
  Result<Policy> policy = testing::load(store, testing::module_source("echo.wat"));
  ASSERT_TRUE(policy) << policy.error().full_text();
  const engine::Memory memory = policy->runtime().memory;
  const auto size = static_cast<std::int32_t>(store.memory_size(memory));
  ASSERT_TRUE(store.write_memory(memory, 60000, std::string_view("abc\0", 4)));
  // The last three bytes of memory become x, y and a NUL, so a string can end exactly at the end
  // of memory.
  ASSERT_TRUE(store.write_memory(memory, static_cast<std::uint64_t>(size - 3), std::string_view("xy\0", 3)));

  struct Case {
    std::int32_t address;
    std::string text;   // when it reads
    std::string error;  // when it fails
  };
  // 60003 points at the NUL itself and reads as empty. At size, one past the last byte, no
  // terminator can be found, and this is reported as malformed rather than out of bounds. size + 1
  // and negative addresses fail with their own messages.
  const std::vector<Case> cases = {
      {60000, "abc", ""},
      {60003, "", ""},
      {size - 3, "xy", ""},
      {size, "", "malformed string"},
      {size + 1, "", "memory address out of bounds"},
      {-1, "", "invalid address"},
  };
  for (const Case& c : cases) {
    Result<std::string_view> read = NulStr{c.address}.read(store, memory);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.address << ": " << read.error().message();
      EXPECT_EQ(*read, c.text);
    } else {
      ASSERT_FALSE(read) << c.address;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }

  // Without any NUL up to the end of memory.
  ASSERT_TRUE(store.write_memory(memory, static_cast<std::uint64_t>(size - 3), "xyz"));
  Result<std::string_view> unterminated = NulStr{size - 3}.read(store, memory);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message(), "malformed string");
}

// The conversion the abort and print imports apply to the guest's bytes.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  // Each maximal invalid sequence becomes one replacement character: two stray bytes give two, and
  // a truncated sequence gives one. Leads that cannot start a valid sequence with the bytes after
  // them, as in the overlong and surrogate cases, are replaced one byte at a time.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFF\xFE byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"\xE0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},         // overlong lead takes only itself
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::decode_lossy(in), out) << in;
}

}  // namespace
}  // namespace solvantrix::opawasm
