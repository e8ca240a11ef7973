#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvantrix::utf8 {

// Checks that `bytes` are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF). Returns nothing when they are, else the
// message naming the first bad sequence: "invalid utf-8 sequence of {n}
// bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::optional<std::string> validation_error(std::string_view bytes);

// A code point as a character literal in messages: between single quotes,
// with \t \r \n \\ \' \0 escaped and other control characters as \u{..}.
[[nodiscard]] std::string char_literal(char32_t code_point);

// The length of the well-formed UTF-8 sequence that starts `bytes`, or 0
// when it is not well-formed (or `bytes` is empty).
[[nodiscard]] std::size_t sequence_length(std::string_view bytes);

// `bytes` read as UTF-8 with each maximal invalid subsequence replaced by
// U+FFFD (a sequence that breaks off is replaced as a whole, and the byte
// that broke it starts what follows).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (U+0000 to U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace solvantrix::utf8
