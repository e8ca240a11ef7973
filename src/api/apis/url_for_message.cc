#include "api/apis/url_for_message.h"

#include <algorithm>

namespace solvantrix::api::apis {

std::string url_for_message(std::string_view url) {
  std::size_t authority = 0;
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos &&
                                                      url.substr(0, scheme_end).find_first_of("/?#") ==
                                                          std::string_view::npos) {
    authority = scheme_end + 3;
  } else if (url.starts_with("//")) {
    authority = 2;
  }
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace solvantrix::api::apis
