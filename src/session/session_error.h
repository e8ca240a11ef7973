#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace solvantrix::session {

// The kinds of session failures, numbered 0 to 10 in this order.
enum class SessionErrorKind : std::uint8_t {
  Status400 = 0,
  Status401 = 1,
  Status404 = 2,
  Status429 = 3,
  APIError = 4,
  CapsuleError = 5,
  Base64Error = 6,
  StreamReadFailure = 7,
  OPAError = 8,
  CBORError = 9,
  Error = 10,
};

// The kind's name as written in both text forms, e.g. "OPAError".
[[nodiscard]] std::string_view kind_name(SessionErrorKind kind);

// The one error of the session layer: a kind and one message. Whatever
// caused it is already written into the message.
struct SessionError {
  SessionErrorKind kind = SessionErrorKind::Error;
  std::string message;

  // "<kind name>: <message>", the message unchanged.
  [[nodiscard]] std::string display() const;
  // `<kind name>("<message escaped>")`: quotes and backslashes escaped,
  // \0 \t \r \n, and \u{hex} for characters that are not printable or that
  // extend the preceding character.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

template <class T>
using Result = std::expected<T, SessionError>;

[[nodiscard]] inline SessionError make_error(SessionErrorKind kind, std::string message) {
  return SessionError{kind, std::move(message)};
}

}  // namespace solvantrix::session
