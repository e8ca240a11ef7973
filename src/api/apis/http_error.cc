#include "api/apis/http_error.h"

#include <string_view>

#include "common/json_writer.h"

namespace solvantrix::api::apis {
namespace {

std::string_view kind_phrase(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder:
      return "builder error";
    case HttpErrorKind::Connect:
      return "connection failed";
    case HttpErrorKind::Tls:
      return "TLS failure";
    case HttpErrorKind::Timeout:
      return "request timed out";
    case HttpErrorKind::Redirect:
      return "redirect failed";
    case HttpErrorKind::Body:
      return "error reading the response body";
    case HttpErrorKind::Request:
      return "request failed";
  }
  return "request failed";
}

}  // namespace

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder:
      return "Builder";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Redirect:
      return "Redirect";
    case HttpErrorKind::Body:
      return "Body";
    case HttpErrorKind::Request:
      return "Request";
  }
  return "Request";
}

std::string HttpError::to_string() const { return std::string(kind_phrase(kind)) + ": " + message; }

std::string debug_text(const HttpError& error) {
  return "HttpError { kind: " + std::string(kind_name(error.kind)) + ", message: " + json::debug_quote(error.message) +
         " }";
}

}  // namespace solvantrix::api::apis
