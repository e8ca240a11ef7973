#include "common/text_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace solvantrix {
namespace {

TEST(TextExcerptTest, QuotesTheStartAndTheWholeLength) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [5 bytes in all]"},
      // A character that would be cut is left out whole: é is C3 A9, € is E2 82 AC.
      {"abc\xC3\xA9", 4, "abc... [5 bytes in all]"},
      {"ab\xE2\x82\xAC!", 4, "ab... [6 bytes in all]"},
      {"abcd\xE2\x82\xAC", 4, "abcd... [7 bytes in all]"},
      // Not UTF-8 where it is cut: cut where asked.
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80... [6 bytes in all]"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_excerpt(c.text, c.limit), c.expected) << c.text;

  const std::string long_text(100'000'000, 'x');
  const std::string quoted = text_excerpt(long_text);
  EXPECT_EQ(quoted.size(), kMaxQuotedBytes + std::string("... [100000000 bytes in all]").size());
}

}  // namespace
}  // namespace solvantrix
