/*
 * Encodes bytes three at a time into four characters of the URL-safe alphabet. A trailing one or
 * two bytes become two or three characters instead of being padded.
 */
#include "opawasm/builtins/impls/base64url.h"

#include <cstdint>
#include <string_view>

namespace solvantrix::opawasm::builtins::impls::base64url {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(kAlphabet.size() == 64);

}  // namespace

std::string encode_no_pad(std::string x) {
  const std::size_t n = x.size();
  std::string out;
  // ceil(4n / 3), written so that it cannot overflow.
  out.reserve(n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(x[i])); };
  std::size_t i = 0;
  // Written as n - i >= 3 so that no sum can overflow. i never exceeds n.
  for (; n - i >= 3; i += 3) {
    // For example, "Man" (0x4D 0x61 0x6E) forms 0x4D616E. Its six-bit indices are 19, 22, 5 and
    // 46, giving "TWFu".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[group >> 18 & 0x3F]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(kAlphabet[group >> 6 & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  // One byte left gives two characters. "M" forms 0x4D0000, whose indices 19 and 16 give "TQ".
  if (n - i == 1) {
    const std::uint32_t group = byte(i) << 16;
    out.push_back(kAlphabet[group >> 18 & 0x3F]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
  } else if (n - i == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[group >> 18 & 0x3F]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(kAlphabet[group >> 6 & 0x3F]);
  }
  return out;
}

}  // namespace solvantrix::opawasm::builtins::impls::base64url
