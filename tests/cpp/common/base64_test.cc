#include "common/base64.h"

#include <gtest/gtest.h>

namespace solvantrix::base64 {
namespace {

TEST(Base64, RoundTripsRfcVectors) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    std::optional<std::vector<std::uint8_t>> back = decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v=", "Zh==", "Zm8-", "Zm_v", "Zg==Zg==", "=Zg=", "Zm 9v"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace solvantrix::base64
