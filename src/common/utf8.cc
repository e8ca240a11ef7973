/*
 * Encodes code points as UTF-8 and classifies bytes through one decoder, first_sequence, which
 * reports the length, validity and truncation of the first sequence in a slice. validation_error,
 * sequence_length and decode_lossy each walk their input by the reported length, so an invalid
 * prefix is skipped as one unit. char_literal builds quoted, escaped forms and uses append for
 * printable code points.
 */
#include "common/utf8.h"

#include <cstdint>

namespace solvantrix::utf8 {

// Picks the width by range. For example, U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The first UTF-8 sequence of a non-empty `bytes`: its length when it is
// well-formed; else the length of its longest prefix that could still have
// begun a well-formed sequence (at least 1), and whether the input ended
// inside it.
struct Sequence {
  std::size_t length;
  bool valid;
  bool truncated;
};

Sequence first_sequence(std::string_view bytes) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t first = at(0);
  if (first < 0x80) return {1, true, false};
  std::size_t width = 0;
  // Lead bytes 0xC0, 0xC1, 0xF5 to 0xFF and stray continuation bytes 0x80 to 0xBF all fall to the
  // else branch, each as a one-byte invalid sequence.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
  } else {
    return {1, false, false};
  }
  // Only the second byte has a range that depends on the first: this rules
  // out overlong forms, surrogates and code points above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // E0 80 80 would be an overlong U+0000. Raising low to 0xA0 rejects it at the second byte with
  // length 1.
  if (first == 0xE0) low = 0xA0;
  if (first == 0xED) high = 0x9F;
  if (first == 0xF0) low = 0x90;
  if (first == 0xF4) high = 0x8F;
  for (std::size_t k = 1; k < width; ++k) {
    // Input ended inside a prefix that was valid so far. For example, E2 82 gives {2, false,
    // true}.
    if (k >= bytes.size()) return {k, false, true};
    // The bad byte is not counted, so callers resume at it. C3 41 gives {1, false, false}, and the
    // next sequence starts at 'A'.
    if (at(k) < low || at(k) > high) return {k, false, false};
    // Bytes after the second take the plain continuation range.
    low = 0x80;
    high = 0xBF;
  }
  return {width, true, false};
}

}  // namespace

std::optional<std::string> validation_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = first_sequence(bytes.substr(i));
    // truncated is set only when the slice runs out, so this message applies only to the input's
    // tail.
    if (sequence.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!sequence.valid) {
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
             std::to_string(i);
    }
    i += sequence.length;
  }
  return std::nullopt;
}

std::size_t sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Sequence sequence = first_sequence(bytes);
  return sequence.valid ? sequence.length : 0;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = first_sequence(bytes.substr(i));
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      append(out, U'\uFFFD');
    }
    // length is at least 1, so each pass advances. A broken-off tail such as F0 9F becomes a
    // single U+FFFD.
    i += sequence.length;
  }
  return out;
}

std::string char_literal(char32_t cp) {
  std::string out = "'";
  switch (cp) {
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\\': out += "\\\\"; break;
    case U'\'': out += "\\'"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string digits;
        char32_t v = cp;
        do {
          digits.insert(digits.begin(), kHex[v & 0xF]);
          v >>= 4;
        } while (v != 0);
        out += "\\u{" + digits + "}";
      } else {
        append(out, cp);
      }
  }
  out += "'";
  return out;
}

}  // namespace solvantrix::utf8
