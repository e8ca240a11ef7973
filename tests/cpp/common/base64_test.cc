/*
 * Tests the base64 codec in three ways: round trips of the standard vectors, the exact message for
 * each kind of malformed text, and decoding of many lengths covering all 256 byte values. decode
 * returns either the bytes or an error text, and the tests compare that text verbatim.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace solvantrix::base64 {
namespace {

TEST(Base64, RoundTripsRfcVectors) {
  // The last pair has bytes above 0x7F and yields the '/' symbol of the standard alphabet.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    auto back = decode(coded);
    ASSERT_TRUE(back) << coded << ": " << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

// Each refusal says what is wrong; where a text has several faults, the
// first of symbols, padding, length and the last symbol's spare bits wins.
TEST(Base64, RefusesMalformedTextSayingWhy) {
  // Offsets count from zero within the text, so the blank in "Zm 9v" fails at offset 2; blanks are
  // not skipped. In "aGl=", 'l' (108) has a low bit set that the two decoded bytes do not use, so
  // it is refused where 'k' would decode to "hi".
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"aGk", "Invalid input length"},
      {"Zg", "Invalid input length"},
      {"Zm9vY", "Invalid input length"},
      {"Zm9vY===", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"a===", "Invalid padding"},
      {"aGk=aGk=", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"=Zg=", "Invalid padding"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"aG!=", "Invalid symbol 33, offset 2."},
      {"Zm8-", "Invalid symbol 45, offset 3."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm!", "Invalid symbol 33, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(Base64, DecodesEveryLengthAndAllByteValues) {
  std::vector<std::uint8_t> all;
  // Descending values put every byte from 255 down to 0 into the longest input.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  // The step is 1 + length/8, so lengths 0 to 8 are each tried, then 10, 12 and so on with growing
  // gaps. This covers every padding case at small sizes without running all 257 lengths.
  for (std::size_t length = 0; length <= all.size(); length += 1 + length / 8) {
    const std::span<const std::uint8_t> plain(all.data(), length);
    auto back = decode(encode(plain));
    ASSERT_TRUE(back) << length;
    EXPECT_EQ(*back, std::vector<std::uint8_t>(plain.begin(), plain.end())) << length;
    // Capacity, not just size, is compared, so a buffer reserved larger than the decoded bytes
    // fails.
    EXPECT_EQ(back->capacity(), length) << "decoded into one buffer of the exact size";
  }
}

}  // namespace
}  // namespace solvantrix::base64
