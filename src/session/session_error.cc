#include "session/session_error.h"

#include <algorithm>

#include "common/debug_escape.h"
#include "common/utf8.h"

namespace solvantrix::session {
namespace {

// Decodes one well-formed UTF-8 sequence of `length` bytes.
char32_t decode(std::string_view bytes, std::size_t length) {
  // Each byte is widened through unsigned char, so bytes of 0x80 and above do not sign-extend into
  // the code point.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Sequences of four bytes land here: three payload bits from the lead byte, then six from each
    // continuation byte.
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

}  // namespace

std::string_view kind_name(SessionErrorKind kind) {
  switch (kind) {
    case SessionErrorKind::Status400: return "Status400";
    case SessionErrorKind::Status401: return "Status401";
    case SessionErrorKind::Status404: return "Status404";
    case SessionErrorKind::Status429: return "Status429";
    case SessionErrorKind::APIError: return "APIError";
    case SessionErrorKind::CapsuleError: return "CapsuleError";
    case SessionErrorKind::Base64Error: return "Base64Error";
    case SessionErrorKind::StreamReadFailure: return "StreamReadFailure";
    case SessionErrorKind::OPAError: return "OPAError";
    case SessionErrorKind::CBORError: return "CBORError";
    case SessionErrorKind::Error: return "Error";
  }
  // Reached only for a kind outside the eleven enumerators, such as one cast from a number above
  // 10.
  return "Error";
}

std::string SessionError::display() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += message;
  return out;
}

std::string SessionError::debug() const {
  // Messages are meant to be UTF-8; one that is not (a cause's bytes copied
  // in) is shown with its bad sequences replaced rather than cut.
  const std::string text = utf8::validation_error(message) ? utf8::decode_lossy(message) : message;
  std::string out(kind_name(kind));
  out += "(\"";
  for (std::size_t i = 0; i < text.size();) {
    // The max with 1 keeps the loop moving forward even if sequence_length yields 0.
    const std::size_t length = std::max<std::size_t>(utf8::sequence_length(std::string_view(text).substr(i)), 1);
    const char32_t code_point = decode(std::string_view(text).substr(i), length);
    switch (code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (debug_escape::is_escaped(code_point)) {
          debug_escape::append_unicode_escape(out, code_point);
        } else {
          // A character that needs no escape is copied as its original bytes, not re-encoded from
          // code_point.
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += "\")";
  return out;
}

}  // namespace solvantrix::session
