#include "session/lru_map.h"

#include <gtest/gtest.h>

#include <string>

namespace solvantrix::session {
namespace {

TEST(LruMapTest, EvictsTheLeastRecentlyUsedAndHandsBackWhatLeft) {
  LruMap<std::string, int> map(2);
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("b", 2));
  ASSERT_NE(map.get("a"), nullptr);  // "b" is now the least recently used
  auto evicted = map.insert("c", 3);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "b");
  EXPECT_EQ(map.peek("b"), nullptr);

  auto replaced = map.insert("a", 10);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->second, 1);
  EXPECT_EQ(*map.get("a"), 10);
  EXPECT_EQ(map.size(), 2u);

  // peek leaves the order alone: "c" stays the least recently used.
  EXPECT_EQ(*map.peek("c"), 3);
  EXPECT_EQ(map.insert("d", 4)->first, "c");

  EXPECT_EQ(map.erase_if([](const std::string&, int v) { return v > 5; }), 1u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase("d"));
  EXPECT_FALSE(map.erase("d"));
}

}  // namespace
}  // namespace solvantrix::session
