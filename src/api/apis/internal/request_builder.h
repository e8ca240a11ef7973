#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/apis/http_client.h"
#include "api/apis/http_error.h"

namespace solvantrix::api::apis::internal {

// Collects one request and checks it when it is built, so that a bad URL or
// header value is reported before anything is sent.
class RequestBuilder {
 public:
  // `url` is used exactly as given: nothing is added, removed or encoded.
  RequestBuilder(HttpMethod method, std::string url) : method_(method), url_(std::move(url)) {}

  // Appends name=value to the query, both web-form encoded.
  void query(std::string_view name, std::string_view value);
  void header(std::string name, std::string value);
  // The body as compact JSON text, with the content type "application/json".
  void json_body(std::string text);

  // Fails with a Builder error when the URL does not parse, has no host or
  // a scheme other than http or https, or when a header value holds a
  // control character other than the tab, or the delete character (the
  // error names the header, never its value). The URL is checked first.
  [[nodiscard]] std::expected<HttpRequest, HttpError> build() &&;

 private:
  HttpMethod method_;
  std::string url_;
  std::vector<std::string> query_pairs_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
};

}  // namespace solvantrix::api::apis::internal
