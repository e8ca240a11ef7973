#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace solvantrix::capsule {

// The kinds of capsule-layer failures, numbered 0 to 13 in this order. Only
// CBOREncodeFailed, CBORDecodeFailed, EncryptionFailure, DecryptionFailure,
// BadMagic, UnsupportedVersion and FileIOError are ever raised; the others
// belong to the type and display like them.
enum class CapsuleErrorKind : std::uint8_t {
  DEKNotFound = 0,
  DEKUnexpectedType = 1,
  DEKWrongLength = 2,
  CBOREncodeFailed = 3,
  CBORDecodeFailed = 4,
  EncryptionFailure = 5,
  DecryptionFailure = 6,
  BadMagic = 7,
  UnsupportedVersion = 8,
  CapsuleAlreadySealed = 9,
  StreamWriteFailure = 10,
  StreamReadFailure = 11,
  HeaderReadError = 12,
  FileIOError = 13,
};

// The fixed text that starts the display of each kind; it ends in ": ".
[[nodiscard]] std::string_view display_prefix(CapsuleErrorKind kind);

// The one error of the capsule layer: a kind and one message text. The
// message never holds key bytes.
struct CapsuleError {
  CapsuleErrorKind kind = CapsuleErrorKind::CBORDecodeFailed;
  std::string message;

  // The kind's prefix directly followed by the message, for example
  // "bad magic value detected: invalid magic".
  [[nodiscard]] std::string display() const;
};

template <class T>
using Result = std::expected<T, CapsuleError>;

}  // namespace solvantrix::capsule
