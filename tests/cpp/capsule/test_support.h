#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// Whether `p` points at one of the `size` bytes from `start`.
inline bool points_into(const std::uint8_t* p, const std::uint8_t* start, std::size_t size) {
  // std::less orders pointers into different objects too.
  return !std::less<const std::uint8_t*>()(p, start) && std::less<const std::uint8_t*>()(p, start + size);
}

// A directory of its own for each test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "capsule_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace solvantrix::capsule::testing
