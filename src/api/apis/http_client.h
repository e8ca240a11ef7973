#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/apis/http_error.h"
#include "api/apis/http_status.h"

namespace solvantrix::api::apis {

enum class HttpMethod { Get, Post };

// One request, ready to send: `url` is absolute (http or https) with its
// query already encoded, and every header value has been checked.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with POST
};

// The final response after redirects: its status and its whole body as text.
struct HttpResponse {
  HttpStatus status;
  std::string text;
};

// The longest response body a call reads. Every answer of the service is a
// small JSON document; the largest carry a policy module with its data, a
// few megabytes. A longer body fails the call instead of filling memory.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{64} << 20;

// Per-call settings of one service call.
struct CallOptions {
  // Bounds the whole call: connecting, redirects, sending and reading the
  // body. When it expires the call fails with an HttpError of kind Timeout.
  // Absent: no limit of the client's own.
  std::optional<std::chrono::milliseconds> time_limit;
};

// A handle on an HTTP client over HTTP/1.1. Copies of a handle share one
// client with its connections, DNS cache and TLS sessions; `send` may be
// called from several threads at once on one client.
//
// Settings: schemes http and https only, for redirects too; up to 10
// redirects, never from https to http, and without the Authorization header
// when a redirect leaves the first host, port or scheme; certificate and
// host-name verification with the system trust store; proxies from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy); no
// "Expect: 100-continue"; no signals.
//
// Connections belong to the process that opened them. A process made by
// fork() from one that used the client never sends on them: its first call
// opens connections of its own, and it closes its copies of the parent's
// sockets without a word on them (no TLS close), so the parent's
// connections stay intact.
class HttpClient {
 public:
  // A new client with default settings.
  HttpClient();

  // Sends one request and reads the whole response. The URL's path goes out
  // as given ("." and ".." segments included), and a request is never sent
  // twice: when a reused connection closes without an answer, the call fails
  // with an HttpError of kind Request. The body text is
  // decoded in the charset that the response's content type names (UTF-8,
  // ISO-8859-1/windows-1252, UTF-16; UTF-8 when it names none or another
  // one), undecodable bytes replaced by U+FFFD. Fails with an HttpError for
  // every transport failure, and with one of kind Body when the body is
  // longer than kMaxResponseBodyBytes; any status is a response.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                            const CallOptions& options) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace solvantrix::api::apis
