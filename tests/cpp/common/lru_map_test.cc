#include "common/lru_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace solvantrix {
namespace {

TEST(LruMapTest, EvictsTheLeastRecentlyUsedAndHandsBackWhatLeft) {
  LruMap<std::string, int> map(2);
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("b", 2));
  ASSERT_NE(map.get(std::string("a")), nullptr);  // "b" is now the least recently used
  auto evicted = map.insert("c", 3);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "b");
  EXPECT_EQ(map.peek(std::string("b")), nullptr);

  auto replaced = map.insert("a", 10);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->second, 1);
  EXPECT_EQ(*map.get(std::string("a")), 10);
  EXPECT_EQ(map.size(), 2u);

  // peek leaves the order alone: "c" stays the least recently used.
  EXPECT_EQ(*map.peek(std::string("c")), 3);
  EXPECT_EQ(map.insert("d", 4)->first, "c");

  EXPECT_EQ(map.erase_if([](const std::string&, int v) { return v > 5; }), 1u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase(std::string("d")));
  EXPECT_FALSE(map.erase(std::string("d")));
  EXPECT_FALSE(map.pop_least_recent());
}

TEST(LruMapTest, CapacityZeroHoldsNothing) {
  LruMap<std::string, int> map(0);
  auto refused = map.insert("a", 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, "a");
  EXPECT_EQ(refused->second, 1);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.get(std::string("a")), nullptr);
}

// Text keys are found from a view of any text, without a key object, and
// the map keeps its order through many insertions, evictions and removals,
// whether it compares keys in order of use (a few entries) or hashes them.
TEST(LruMapTest, TransparentLookupAndOrderUnderChurn) {
  for (const std::size_t capacity : {std::size_t{3}, std::size_t{50}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    LruMap<std::string, int, TextHash, std::equal_to<>> map(capacity);
    const std::string long_key(100, 'k');
    map.insert(long_key, 1);
    EXPECT_EQ(*map.get(std::string_view(long_key)), 1);
    EXPECT_EQ(*map.peek("kkkk" + std::string(96, 'k')), 1);
    EXPECT_EQ(map.get(std::string_view("absent")), nullptr);
    EXPECT_TRUE(map.erase(std::string_view(long_key)));

    std::vector<int> kept;  // what the map should hold, the least recently used first
    for (int i = 0; i < 1000; ++i) {
      map.insert(std::to_string(i), i);
      kept.push_back(i);
      if (kept.size() > capacity) kept.erase(kept.begin());
      if (i % 7 == 0) {
        EXPECT_TRUE(map.erase(std::string_view(std::to_string(i))));
        kept.pop_back();
      }
      if (i % 5 == 0 && kept.size() > 2) {
        // Using one moves it to the front.
        const int used = kept[kept.size() - 3];
        ASSERT_NE(map.get(std::string_view(std::to_string(used))), nullptr) << used;
        kept.erase(kept.end() - 3);
        kept.push_back(used);
      }
    }
    ASSERT_EQ(map.size(), kept.size());
    EXPECT_EQ(map.get(std::string_view("7")), nullptr);
    for (const int value : kept) EXPECT_EQ(map.pop_least_recent()->second, value);
    EXPECT_EQ(map.size(), 0u);
  }
}

// A value that does work when it goes is dropped by whoever holds what the
// map handed back, and the map drops the rest when cleared.
TEST(LruMapTest, ValuesLeaveThroughTheCaller) {
  int dropped = 0;
  struct Noted {
    explicit Noted(int* count) : count(count) {}
    ~Noted() { ++*count; }
    int* count;
  };
  LruMap<int, std::unique_ptr<Noted>> map(1);
  map.insert(1, std::make_unique<Noted>(&dropped));
  {
    auto evicted = map.insert(2, std::make_unique<Noted>(&dropped));
    ASSERT_TRUE(evicted);
    EXPECT_EQ(dropped, 0);
  }
  EXPECT_EQ(dropped, 1);
  map.clear();
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace solvantrix
