/*
 * Tests BoundedCache, which holds shared values by string key under two limits at once: a count of
 * entries and a sum of the byte sizes given to each insert. Insert hands back the value the cache
 * holds for the key afterwards, find gives null on a miss and counts as a use, and stats reports
 * the current entries and bytes.
 */
#include "opawasm/engine/bounded_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace solvantrix::opawasm::engine {
namespace {

// Wraps an int in the shared const pointer type the cache stores.
std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(BoundedCache, KeepsOneValuePerKeyAndHandsBackTheFirst) {
  BoundedCache<int> cache(4, 100);
  EXPECT_EQ(cache.find("a"), nullptr);
  std::shared_ptr<const int> first = cache.insert("a", value(1), 10);
  // A second insert under a taken key keeps the first value and returns it, so two racing
  // producers end up sharing one value.
  std::shared_ptr<const int> raced = cache.insert("a", value(2), 10);
  EXPECT_EQ(raced, first);
  EXPECT_EQ(*cache.find("a"), 1);
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.stats().bytes, 10u);
}

TEST(BoundedCache, EvictsTheLeastRecentlyUsedPastEitherBound) {
  struct Case {
    std::string name;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::size_t bytes_each;
  };
  // Both cases stop at three entries of 10 bytes: the entry bound allows 3, and the byte bound of
  // 35 fits 30 bytes but not 40, so the fourth insert must evict one.
  const Case cases[] = {
      {"entry bound", 3, 1000, 10},
      {"byte bound", 100, 35, 10},
  };
  for (const Case& c : cases) {
    BoundedCache<int> cache(c.max_entries, c.max_bytes);
    cache.insert("a", value(1), c.bytes_each);
    cache.insert("b", value(2), c.bytes_each);
    cache.insert("c", value(3), c.bytes_each);
    ASSERT_NE(cache.find("a"), nullptr) << c.name;  // "b" is now the least recently used
    cache.insert("d", value(4), c.bytes_each);
    EXPECT_EQ(cache.find("b"), nullptr) << c.name;
    EXPECT_NE(cache.find("a"), nullptr) << c.name;
    EXPECT_NE(cache.find("c"), nullptr) << c.name;
    EXPECT_NE(cache.find("d"), nullptr) << c.name;
    EXPECT_EQ(cache.stats().entries, 3u) << c.name;
    EXPECT_EQ(cache.stats().bytes, 3 * c.bytes_each) << c.name;
  }
}

TEST(BoundedCache, DoesNotKeepAValueLargerThanTheWholeCache) {
  BoundedCache<int> cache(4, 100);
  cache.insert("small", value(1), 10);
  // 101 bytes exceeds the 100-byte bound on its own, so the value is handed back but not kept, and
  // "small" is not evicted for it.
  std::shared_ptr<const int> huge = cache.insert("huge", value(2), 101);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(*huge, 2);
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_NE(cache.find("small"), nullptr);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
