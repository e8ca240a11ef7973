#include "opawasm/builtins/impls/debug_char.h"

#include "common/debug_escape.h"
#include "common/utf8.h"

namespace solvantrix::opawasm::builtins::impls::internal {

std::string debug_char_literal(char32_t code_point) {
  // Checked first so that these keep their short escapes, whatever is_escaped says of them.
  switch (code_point) {
    case U'\t':
    case U'\r':
    case U'\n':
    case U'\\':
    case U'\'':
    case U'\0':
      return utf8::char_literal(code_point);
    default:
      break;
  }
  if (!debug_escape::is_escaped(code_point)) return utf8::char_literal(code_point);
  std::string literal = "'";
  debug_escape::append_unicode_escape(literal, code_point);
  literal += "'";
  return literal;
}

}  // namespace solvantrix::opawasm::builtins::impls::internal
