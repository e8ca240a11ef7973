#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json_error.h"

namespace solvantrix::json {

// The kind of the next JSON value, as seen from its first byte.
enum class Token { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number as read: non-negative integers that fit 64 bits are unsigned,
// negative ones that fit are signed, everything else (a fraction, an
// exponent, "-0", out-of-range integers) is a double.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A strict pull reader over one JSON text. It never converts between JSON
// kinds, refuses containers nested deeper than 127 levels, validates UTF-8
// inside strings, and reports every failure with its position. The text
// must outlive the reader.
class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and tells the kind of the next value.
  [[nodiscard]] Result<Token> peek();
  [[nodiscard]] Result<void> read_null();
  [[nodiscard]] Result<bool> read_bool();
  [[nodiscard]] Result<Number> read_number();
  [[nodiscard]] Result<std::string> read_string();

  // Containers: begin_* consumes the opening bracket (counting depth);
  // next_element / next_key return false / nullopt after consuming the
  // closing bracket. next_key also consumes the colon after the key.
  [[nodiscard]] Result<void> begin_array();
  [[nodiscard]] Result<bool> next_element();
  [[nodiscard]] Result<void> begin_object();
  [[nodiscard]] Result<std::optional<std::string>> next_key();

  [[nodiscard]] Result<void> skip_value();
  // Any JSON value as a dynamic value; a repeated object member keeps the
  // later value. Negative integers are stored signed, others unsigned.
  [[nodiscard]] Result<nlohmann::json> read_value();

  // Only white space may follow the value; else "trailing characters".
  [[nodiscard]] Result<void> finish();

  // Typed reads with the fixed failure texts ("invalid type: ..., expected
  // a string", "invalid value: integer `N`, expected i32", ...).
  [[nodiscard]] Result<std::string> expect_string();
  [[nodiscard]] Result<bool> expect_bool();
  template <class Int>
  [[nodiscard]] Result<Int> expect_integer();

  // Reads the next value and fails with "invalid type: <found>, expected
  // <expected>" describing it.
  [[nodiscard]] Error invalid_type(std::string_view expected);
  // A failure at the current position.
  [[nodiscard]] Error error(std::string message) const;
  // A failure at the byte just peeked.
  [[nodiscard]] Error peek_error(std::string message) const;

 private:
  [[nodiscard]] Result<std::int64_t> expect_signed(std::int64_t min, std::int64_t max, std::string_view name);
  [[nodiscard]] Result<std::uint64_t> expect_unsigned(std::uint64_t max, std::string_view name);
  // Where the parts of a well-formed number lie in the text.
  struct NumberText {
    std::size_t start, int_start, int_end, frac_end;
    long long exponent;
    bool negative, is_float;
  };
  [[nodiscard]] Result<NumberText> scan_number();
  [[nodiscard]] Result<void> parse_literal(std::string_view rest);
  [[nodiscard]] Result<void> begin_container(char open);
  void skip_whitespace();
  [[nodiscard]] Error error_at(std::string message, std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;
};

// Reads one whole text as T with `decode(Reader&)`: white space may surround
// the value, nothing else may follow it.
template <class T, class Decode>
[[nodiscard]] Result<T> decode_whole(std::string_view text, Decode&& decode) {
  Reader reader(text);
  Result<T> value = decode(reader);
  if (!value) return value;
  if (Result<void> end = reader.finish(); !end) return std::unexpected(std::move(end).error());
  return value;
}

// One whole text as a dynamic value.
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text);

template <class Int>
Result<Int> Reader::expect_integer() {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  constexpr std::string_view name = [] {
    if constexpr (std::is_signed_v<Int>) {
      if constexpr (sizeof(Int) == 1) return std::string_view("i8");
      else if constexpr (sizeof(Int) == 2) return std::string_view("i16");
      else if constexpr (sizeof(Int) == 4) return std::string_view("i32");
      else return std::string_view("i64");
    } else {
      if constexpr (sizeof(Int) == 1) return std::string_view("u8");
      else if constexpr (sizeof(Int) == 2) return std::string_view("u16");
      else if constexpr (sizeof(Int) == 4) return std::string_view("u32");
      else return std::string_view("u64");
    }
  }();
  if constexpr (std::is_signed_v<Int>) {
    Result<std::int64_t> v = expect_signed(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), name);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<Int>(*v);
  } else {
    Result<std::uint64_t> v = expect_unsigned(std::numeric_limits<Int>::max(), name);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<Int>(*v);
  }
}

}  // namespace solvantrix::json
