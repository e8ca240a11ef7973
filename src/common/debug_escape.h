#pragma once

// Which characters the debug forms of texts (error messages, character
// literals) write as \u{hex} rather than as themselves: those that do not
// print on their own (controls, format characters, surrogates, private-use
// and unassigned code points, separators other than the plain space) and
// marks that extend the previous grapheme. Classification follows
// Unicode 14.0.

#include <string>

namespace solvantrix::debug_escape {

[[nodiscard]] bool is_escaped(char32_t code_point);

// Appends \u{hex}: lower-case hexadecimal without leading zeros.
void append_unicode_escape(std::string& out, char32_t code_point);

}  // namespace solvantrix::debug_escape
