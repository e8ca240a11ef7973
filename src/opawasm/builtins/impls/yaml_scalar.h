#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a plain YAML scalar's text resolves to a value; shared by the YAML
// reader and by the writer, which quotes every string that would not read
// back as the same string.
namespace solvantrix::opawasm::builtins::impls::yaml::internal {

struct Scalar {
  // kWide: an integer that needs 128 bits; `text` holds it in decimal.
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kWide, kFloat, kString };
  Kind kind = Kind::kString;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  bool negative = false;
  std::string text;

  [[nodiscard]] static Scalar null() { return Scalar{.kind = Kind::kNull, .text = {}}; }
  [[nodiscard]] static Scalar of_bool(bool value) { return Scalar{.kind = Kind::kBool, .boolean = value, .text = {}}; }
  [[nodiscard]] static Scalar of_float(double value) {
    return Scalar{.kind = Kind::kFloat, .float_value = value, .text = {}};
  }
  [[nodiscard]] static Scalar of_string(std::string value) {
    return Scalar{.kind = Kind::kString, .text = std::move(value)};
  }
};

// "~", "null", "Null", "NULL" (the empty text counts only for plain nodes).
[[nodiscard]] bool is_null_word(std::string_view text);
// "true", "True", "TRUE", "false", "False", "FALSE".
[[nodiscard]] std::optional<bool> read_bool(std::string_view text);
// An optional "+" or "-", then "0x", "0o" or "0b" and digits of that base,
// or decimal digits without a leading zero; at most 128 bits. The result's
// kind is kUnsigned, kSigned or kWide.
[[nodiscard]] std::optional<Scalar> read_integer(std::string_view text);
// ".inf", "-.inf", ".nan" in three spellings each, or decimal float syntax
// with a finite value; an optional "+" in front. Texts that are a "0"
// followed only by digits (after an optional sign) are refused.
[[nodiscard]] std::optional<double> read_float(std::string_view text);
// "0" followed by at least one more digit, after an optional sign.
[[nodiscard]] bool is_zero_padded(std::string_view text);

// The value of an untagged plain scalar: null, then boolean, integer,
// float, else the text itself as a string.
[[nodiscard]] Scalar resolve_plain(std::string_view text);

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
