#pragma once

#include <string>
#include <string_view>

namespace solvantrix::api::apis {

// What part of an HTTP exchange failed.
enum class HttpErrorKind {
  Builder,   // the request could not be built (URL, header value); nothing was sent
  Connect,   // name resolution or connection
  Tls,       // TLS handshake or certificate verification
  Timeout,   // the caller's time limit for the whole call expired
  Redirect,  // too many redirects, or a redirect to a refused scheme
  Body,      // the connection failed while the response body was read
  Request,   // any other transport or protocol failure
};

// A failure of the HTTP client. Its texts never hold header values, so no
// credential reaches them.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string message;

  [[nodiscard]] bool is_timeout() const { return kind == HttpErrorKind::Timeout; }

  // Display text: a phrase naming the kind, ": " and the message.
  [[nodiscard]] std::string to_string() const;
};

// "Builder", "Connect", ...: the kind's name.
[[nodiscard]] std::string_view kind_name(HttpErrorKind kind);

// Debug form: `HttpError { kind: Timeout, message: "..." }`.
[[nodiscard]] std::string debug_text(const HttpError& error);

}  // namespace solvantrix::api::apis
