#include "opawasm/builtins/impls/hex.h"

#include <optional>

#include "common/utf8.h"
#include "common/lower_hex.h"

namespace solvantrix::opawasm::builtins::impls::hex {
namespace {

std::optional<unsigned> digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

Result<std::string> decode(std::string x) {
  // The parity check counts bytes and comes before any digit is examined.
  if (x.size() % 2 != 0) return std::unexpected(Error("Odd number of digits"));
  std::string bytes;
  bytes.reserve(x.size() / 2);
  for (std::size_t i = 0; i < x.size(); i += 2) {
    const auto high_byte = static_cast<unsigned char>(x[i]);
    const auto low_byte = static_cast<unsigned char>(x[i + 1]);
    const std::optional<unsigned> high = digit_value(high_byte);
    if (!high) {
      // The input is valid UTF-8 and every earlier byte was an ASCII digit,
      // so the offending byte is ASCII or a lead byte; a lead byte is shown
      // as the character of the same value (C3 as 'Ã').
      return std::unexpected(
          Error("Invalid character " + utf8::char_literal(high_byte) + " at position " + std::to_string(i)));
    }
    const std::optional<unsigned> low = digit_value(low_byte);
    if (!low) {
      return std::unexpected(
          Error("Invalid character " + utf8::char_literal(low_byte) + " at position " + std::to_string(i + 1)));
    }
    bytes.push_back(static_cast<char>(*high * 16 + *low));
  }
  if (std::optional<std::string> invalid = utf8::validation_error(bytes)) {
    return std::unexpected(Error(std::move(*invalid)));
  }
  return bytes;
}

std::string encode(std::string x) { return lower_hex(x); }

}  // namespace solvantrix::opawasm::builtins::impls::hex
