#include "api/apis/internal/request_builder.h"

#include "common/c_handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "api/apis/urlencode.h"

namespace solvantrix::api::apis::internal {
namespace {

using UrlHandle = std::unique_ptr<CURLU, CDeleter<&curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CDeleter<&curl_free>>;

HttpError invalid_url(std::string_view why) { return HttpError{HttpErrorKind::Builder, "invalid URL: " + std::string(why)}; }

bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return is_control(c) && c != '\t'; });
}

// Parses `text` as an absolute http or https URL with a host and appends the
// encoded query pairs to its query.
std::expected<std::string, HttpError> complete_url(const std::string& text, const std::vector<std::string>& pairs) {
  // A NUL would end the text early for libcurl; other control bytes are refused alike.
  if (std::ranges::any_of(text, is_control)) {
    return std::unexpected(invalid_url("control character"));
  }
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(invalid_url("out of memory"));
  // No default scheme and no guessing: a URL without a scheme is refused.
  // "." and ".." segments stay: the path goes out as it was built.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  const CurlText scheme(raw);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return std::unexpected(invalid_url("the scheme is neither http nor https"));
  }
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &raw, 0); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  const CurlText host(raw);
  if (host == nullptr || *host == '\0') return std::unexpected(invalid_url("no host"));
  // The fragment is never sent; dropping it lets the query go at the end.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  std::string full;
  {
    const CurlText text_of_url(raw);
    full = text_of_url.get();
  }
  // The pairs are appended as text: libcurl's own query appending rewrites
  // percent escapes in lower case.
  for (const std::string& pair : pairs) {
    if (full.find('?') == std::string::npos) {
      full += '?';
    } else if (full.back() != '?' && full.back() != '&') {
      full += '&';
    }
    full += pair;
  }
  return full;
}

}  // namespace

void RequestBuilder::query(std::string_view name, std::string_view value) {
  query_pairs_.push_back(urlencode(name) + "=" + urlencode(value));
}

void RequestBuilder::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void RequestBuilder::json_body(std::string text) {
  headers_.emplace_back("Content-Type", "application/json");
  body_ = std::move(text);
}

std::expected<HttpRequest, HttpError> RequestBuilder::build() && {
  std::expected<std::string, HttpError> url = complete_url(url_, query_pairs_);
  if (!url) return std::unexpected(std::move(url).error());
  for (const auto& [name, value] : headers_) {
    if (!is_valid_header_value(value)) {
      return std::unexpected(HttpError{HttpErrorKind::Builder, "invalid value for header " + name});
    }
  }
  return HttpRequest{method_, std::move(*url), std::move(headers_), std::move(body_)};
}

}  // namespace solvantrix::api::apis::internal
