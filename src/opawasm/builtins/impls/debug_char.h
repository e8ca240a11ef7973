#pragma once

#include <string>

namespace solvantrix::opawasm::builtins::impls::internal {

// A character as error messages quote it: between single quotes, with
// \t \r \n \\ \' \0 escaped, and every character that does not print on its
// own (controls, format characters, surrogates, private-use and unassigned
// code points, separators other than the plain space, and marks that extend
// the previous grapheme) written as \u{hex}. Classification follows
// Unicode 14.0.
[[nodiscard]] std::string debug_char_literal(char32_t code_point);

}  // namespace solvantrix::opawasm::builtins::impls::internal
