#include "api/apis/internal/response_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace solvantrix::api::apis::internal {
namespace {

TEST(ResponseText, DecodesByCharsetAndReplacesBadBytes) {
  struct Case {
    std::string_view body;
    std::string_view content_type;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"\xC3\xA9\"}", "application/json", "{\"a\":\"\xC3\xA9\"}"},
      {"plain", "", "plain"},
      {"a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
      {"a\xC3", "text/plain; charset=utf-8", "a\xEF\xBF\xBD"},
      // A broken sequence is one replacement; the byte that broke it is read again.
      {"\xE2\x82" "A", "", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; format=x; charset=windows-1252", "\xE2\x82\xAC"},
      {"\x9F", "text/plain; charset=windows-1252", "\xC5\xB8"},
      {"\x80", "text/plain; Charset=windows-1252", "\xE2\x82\xAC"},
      {std::string_view("a\0b\0", 4), "text/plain; charset=utf-16le", "ab"},
      {std::string_view("\0a\xD8\x3D\xDE\x00", 6), "text/plain; charset=UTF-16BE", "a\xF0\x9F\x98\x80"},
      {std::string_view("\xD8\x3D\0a", 4), "text/plain; charset=utf-16be", "\xEF\xBF\xBD" "a"},
      {"\xDB\xFF\xDF\xFF", "text/plain; charset=utf-16be", "\xF4\x8F\xBF\xBF"},
      {"\xEF\xBB\xBF{}", "application/json", "{}"},
      {std::string_view("\xFF\xFE{\0}\0", 6), "application/json", "{}"},
      {"caf\xE9", "text/plain; charset=shift_jis", "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_response_text(c.body, c.content_type), c.expected) << c.content_type;
  }
}

}  // namespace
}  // namespace solvantrix::api::apis::internal
