#include "capsule/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace solvantrix::capsule {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(AllocateLarge, TheLastReleasedMappingServesTheNextAllocationOfAboutItsSize) {
  std::shared_ptr<std::uint8_t[]> first = allocate_large(6 * kMiB);
  ASSERT_TRUE(first);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.get()) % kHugePageSize, 0U);
  std::memset(first.get(), 0xAB, 6 * kMiB);
  const std::uint8_t* const place = first.get();

  // While in use it is nobody else's.
  std::shared_ptr<std::uint8_t[]> second = allocate_large(6 * kMiB);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), place);
  second.reset();  // kept now
  first.reset();   // kept instead; the other is unmapped

  // Sizes that round to its length, or need more than half of it, reuse it.
  for (const std::size_t size : {5 * kMiB + 1, 3 * kMiB + 1}) {
    std::shared_ptr<std::uint8_t[]> buffer = allocate_large(size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.get(), place) << size;
    std::memset(buffer.get(), 0x11, size);
  }
  // A larger one gets a mapping of its own, which is then the one kept; a
  // much smaller one does not pin it.
  std::shared_ptr<std::uint8_t[]> larger = allocate_large(7 * kMiB);
  ASSERT_TRUE(larger);
  EXPECT_NE(larger.get(), place);
  const std::uint8_t* const larger_place = larger.get();
  larger.reset();
  std::shared_ptr<std::uint8_t[]> smaller = allocate_large(2 * kMiB);
  ASSERT_TRUE(smaller);
  EXPECT_NE(smaller.get(), larger_place);
  smaller.reset();
  // Small buffers come from the heap and are never kept.
  std::shared_ptr<std::uint8_t[]> small = allocate_large(kHugePageSize - 1);
  ASSERT_TRUE(small);
  EXPECT_NE(small.get(), place);
}

}  // namespace
}  // namespace solvantrix::capsule
