#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api/apis/http_error.h"
#include "api/apis/http_status.h"
#include "common/json_error.h"
#include "common/json_writer.h"
#include "common/text_excerpt.h"

namespace solvantrix::api::apis {

// An I/O failure. No operation produces one; it exists for the error's shape.
struct IoError {
  std::string message;
};

// A response whose status is a client or server error (400 to 599).
template <class Entity>
struct ResponseContent {
  HttpStatus status;
  std::string content;            // the whole body as text, as received
  std::optional<Entity> entity;   // the body as the operation's error entity, when it is one JSON text
};

// The error of a service operation, over the operation's error entity. The
// variant's alternatives, in order, are the variants Http, Json, Io and
// ResponseError.
template <class Entity>
struct Error {
  std::variant<HttpError, json::Error, IoError, ResponseContent<Entity>> value;

  [[nodiscard]] const HttpError* http_error() const { return std::get_if<HttpError>(&value); }
  [[nodiscard]] const json::Error* json_error() const { return std::get_if<json::Error>(&value); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&value); }
  [[nodiscard]] const ResponseContent<Entity>* response() const { return std::get_if<ResponseContent<Entity>>(&value); }

  // True when the caller's time limit (CallOptions) expired.
  [[nodiscard]] bool is_timeout() const {
    const HttpError* http = http_error();
    return http != nullptr && http->is_timeout();
  }

  // Display text: "error in {layer}: {detail}", the layer being "libcurl",
  // "json", "IO" or "response" ("error in response: status code 404 Not
  // Found").
  [[nodiscard]] std::string to_string() const;
};

// Debug forms, one line each: `Json(JsonError { message: "...", line: 1,
// column: 2 })`, `ResponseError(ResponseContent { status: 404, content: "",
// entity: None })`, ... A response's body and its entity are each quoted
// as text_excerpt gives them, so a long body yields a short message.
template <class Entity>
[[nodiscard]] std::string debug_text(const Error<Entity>& error);
template <class Entity>
[[nodiscard]] std::string debug_text(const ResponseContent<Entity>& content);
[[nodiscard]] std::string debug_text(const IoError& error);
[[nodiscard]] std::string debug_text(const json::Error& error);

// ---- implementation ----

template <class Entity>
std::string Error<Entity>::to_string() const {
  struct Display {
    std::string operator()(const HttpError& e) const { return "error in libcurl: " + e.to_string(); }
    std::string operator()(const json::Error& e) const { return "error in json: " + e.to_string(); }
    std::string operator()(const IoError& e) const { return "error in IO: " + e.message; }
    std::string operator()(const ResponseContent<Entity>& r) const {
      return "error in response: status code " + r.status.to_string();
    }
  };
  return std::visit(Display{}, value);
}

template <class Entity>
std::string debug_text(const ResponseContent<Entity>& content) {
  std::string entity = "None";
  if (content.entity) entity = "Some(" + text_excerpt(debug_text(*content.entity)) + ")";
  return "ResponseContent { status: " + debug_text(content.status) +
         ", content: " + json::debug_quote(text_excerpt(content.content)) + ", entity: " + entity + " }";
}

template <class Entity>
std::string debug_text(const Error<Entity>& error) {
  struct Debug {
    std::string operator()(const HttpError& e) const { return "Http(" + debug_text(e) + ")"; }
    std::string operator()(const json::Error& e) const { return "Json(" + debug_text(e) + ")"; }
    std::string operator()(const IoError& e) const { return "Io(" + debug_text(e) + ")"; }
    std::string operator()(const ResponseContent<Entity>& r) const { return "ResponseError(" + debug_text(r) + ")"; }
  };
  return std::visit(Debug{}, error.value);
}

}  // namespace solvantrix::api::apis
