/*
 * Decodes strict base64 in stages. First, every character before the trailing padding is checked
 * against a 256-entry table that holds each alphabet character's 6-bit value and -1 for all other
 * bytes. Next come the length rules. Finally the values are packed into bytes, and any leftover
 * bits must be zero.
 */
#include "session/base64_text.h"

#include <array>
#include <cstdint>

namespace solvantrix::session {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kTable = make_table();

std::string symbol_message(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<capsule::Bytes, std::string> decode_base64_strict(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t data_length = text.size() - padding;
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kTable[byte] < 0) {
      if (byte == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(symbol_message("Invalid symbol", byte, i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(padding == 0 ? std::string("Invalid input length") : std::string("Invalid padding"));
  }
  // A single data character in a final group carries only 6 bits, too few for a byte.
  if (data_length % 4 == 1) return std::unexpected(std::string("Invalid input length"));

  capsule::Bytes out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Only bits not yet emitted are kept, so the accumulator never holds more than 12 bits.
      accumulator &= (1U << bits) - 1;
    }
  }
  // Two data characters give 12 bits, which is one byte with 4 bits left over; three give 18 bits,
  // which is two bytes with 2 left over. Those leftover bits must be zero.
  if (bits > 0 && accumulator != 0) {
    return std::unexpected(symbol_message("Invalid last symbol", static_cast<unsigned char>(text[data_length - 1]),
                                          data_length - 1));
  }
  return out;
}

}  // namespace solvantrix::session
