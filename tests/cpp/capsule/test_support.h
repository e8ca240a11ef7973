#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "capsule/bytes.h"
#include "capsule/capsule_error.h"
#include "capsule/cbor_error.h"
#include "capsule/cbor_record.h"
#include "capsule/cbor_writer.h"

namespace solvantrix::capsule::testing {

// "82 A0 ff": hexadecimal byte pairs; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

inline Bytes concat(Bytes a, BytesView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The encoding of a record whose encoder cannot fail.
template <class T>
Bytes encode(const T& record) {
  Bytes out;
  CborWriter writer(out);
  record.cbor_encode(writer);
  return out;
}

// The codec's description of why `bytes` do not decode as a T, or "ok".
template <class T>
std::string decode_failure(BytesView bytes) {
  CborResult<T> result = decode_first<T>(bytes);
  return result ? "ok" : result.error().to_string();
}

// "ok", or the display text of the capsule error.
template <class T>
std::string failure_text(const Result<T>& result) {
  return result ? "ok" : result.error().display();
}

}  // namespace solvantrix::capsule::testing
