#pragma once

#include <string>

#include "opawasm/error.h"

// Hexadecimal builtins.
namespace solvantrix::opawasm::builtins::impls::hex {

// The text whose UTF-8 bytes the digit pairs of `x` spell (either case).
// Fails, checked in this order, with "Odd number of digits" (odd byte
// count of `x`), "Invalid character 'c' at position i" (first byte that is
// not a digit) or the UTF-8 checker's message for decoded bytes that are
// not well-formed text.
[[nodiscard]] Result<std::string> decode(std::string x);

// The UTF-8 bytes of `x` as lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string encode(std::string x);

}  // namespace solvantrix::opawasm::builtins::impls::hex
