// How query pairs join a URL, and how a URL shows in a message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/apis/internal/request_builder.h"
#include "api/apis/url_for_message.h"

namespace solvantrix::api::apis {
namespace {

TEST(RequestBuilderTest, AppendsQueryPairsWithOneSeparator) {
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h/p", {{"b", "2"}}, "http://h/p?b=2"},
      {"http://h/p?", {{"b", "2"}}, "http://h/p?b=2"},
      {"http://h/p?a=1", {{"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p?a=1&", {{"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p?a=1&", {{"b", "2"}, {"c", "3"}}, "http://h/p?a=1&b=2&c=3"},
      {"http://h/p?a=1&#part", {{"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p", {{"a b", "c&d"}}, "http://h/p?a+b=c%26d"},
  };
  for (const Case& c : cases) {
    internal::RequestBuilder builder(HttpMethod::Get, c.url);
    for (const auto& [name, value] : c.pairs) builder.query(name, value);
    auto request = std::move(builder).build();
    ASSERT_TRUE(request) << c.url << ": " << request.error().to_string();
    EXPECT_EQ(request->url, c.expected) << c.url;
  }
}

TEST(UrlForMessageTest, LeavesOutUserInformationOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@host/v1", "https://host/v1"},
      {"http://user:secret@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user@host/v1", "http://host/v1"},
      {"http://a@b:p@ss@host/v1?q=1", "http://host/v1?q=1"},
      {"http://user:secret@host?x=@y", "http://host?x=@y"},
      {"//user:secret@host/v1", "//host/v1"},
      {"user:secret@host/v1", "host/v1"},
      {"http://host/v1/@me", "http://host/v1/@me"},
      {"http://host#frag@x", "http://host#frag@x"},
      {"https://host/v1", "https://host/v1"},
      {"/v1", "/v1"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_for_message(url), expected) << url;
}

}  // namespace
}  // namespace solvantrix::api::apis
