/*
 * Standard base64 with '=' padding. encode turns each 3 bytes into four 6-bit symbols, and a final
 * 1 or 2 bytes into a padded group. decode checks the symbols, the length, the padding and the
 * unused low bits of the last symbol before it allocates output, and then decodes groups of four.
 */
#include "common/base64.h"

#include <array>

namespace solvantrix::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

std::string symbol_message(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==", two give three symbols and "=". For example 0x4D
  // gives "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t data_length = text.size() - padding;
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kValues[byte] < 0) {
      if (byte == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(symbol_message("Invalid symbol", byte, i));
    }
  }
  // Input without its padding is rejected.
  if (text.size() % 4 != 0) {
    return std::unexpected(padding == 0 ? std::string("Invalid input length") : std::string("Invalid padding"));
  }
  const std::size_t tail = data_length % 4;
  if (tail == 1) return std::unexpected(std::string("Invalid input length"));
  // A last group of two or three symbols carries 4 or 2 bits beyond its bytes.
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[data_length - 1]);
    // The last symbol of a 2-symbol group has 4 unused low bits, that of a 3-symbol group 2, and
    // they must be zero. So "TR==" fails, because 'R' is 17.
    const auto unused = static_cast<std::uint32_t>(kValues[last]) & (tail == 2 ? 0x0FU : 0x03U);
    if (unused != 0) return std::unexpected(symbol_message("Invalid last symbol", last, data_length - 1));
  }

  // Three bytes per full group plus one fewer than the tail's symbols. "TQ==" gives 1 byte, and
  // empty input gives an empty vector.
  std::vector<std::uint8_t> out(data_length / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  // Every symbol was checked above, so no table entry read here is -1.
  const auto value = [&text](std::size_t i) {
    return static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
  };
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i + 4 <= data_length; i += 4) {
    const std::uint32_t v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    out[at++] = static_cast<std::uint8_t>(v >> 16);
    out[at++] = static_cast<std::uint8_t>(v >> 8);
    out[at++] = static_cast<std::uint8_t>(v);
  }
  if (tail >= 2) {
    std::uint32_t v = (value(i) << 18) | (value(i + 1) << 12);
    if (tail == 3) v |= value(i + 2) << 6;
    out[at++] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) out[at++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace solvantrix::base64
