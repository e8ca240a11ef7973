/*
 * Maps each capsule error kind to the fixed prefix its display starts with, and joins that prefix
 * with an error's own message to form the text shown for the error.
 */
#include "capsule/capsule_error.h"

namespace solvantrix::capsule {

std::string_view display_prefix(CapsuleErrorKind kind) {
  switch (kind) {
    case CapsuleErrorKind::DEKNotFound:
      return "DEK not found: ";
    case CapsuleErrorKind::DEKUnexpectedType:
      return "DEK has an unexpected type: ";
    case CapsuleErrorKind::DEKWrongLength:
      return "DEK has the wrong length: ";
    case CapsuleErrorKind::CBOREncodeFailed:
      return "failed to encode CBOR: ";
    case CapsuleErrorKind::CBORDecodeFailed:
      return "failed to decode CBOR: ";
    case CapsuleErrorKind::EncryptionFailure:
      return "failed to encrypt data: ";
    case CapsuleErrorKind::DecryptionFailure:
      return "failed to decrypt data: ";
    case CapsuleErrorKind::BadMagic:
      return "bad magic value detected: ";
    case CapsuleErrorKind::UnsupportedVersion:
      return "unsupported capsule version: ";
    case CapsuleErrorKind::CapsuleAlreadySealed:
      return "capsule is already sealed: ";
    case CapsuleErrorKind::StreamWriteFailure:
      return "failed to write to stream: ";
    case CapsuleErrorKind::StreamReadFailure:
      return "failed to read from stream: ";
    case CapsuleErrorKind::HeaderReadError:
      return "failed to read header: ";
    case CapsuleErrorKind::FileIOError:
      return "failed file IO operation: ";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an unlisted
  // number; the display is then the message with no prefix.
  return "";
}

std::string CapsuleError::display() const {
  // Built in a std::string first because the prefix is a view; the message is appended with no
  // separator of its own, since each prefix already ends in ": ".
  std::string text(display_prefix(kind));
  text += message;
  return text;
}

}  // namespace solvantrix::capsule
