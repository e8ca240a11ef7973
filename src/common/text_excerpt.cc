#include "common/text_excerpt.h"

namespace solvantrix {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string text_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // A character that starts before the cut and ends after it is left out
  // whole; at most three continuation bytes come before its lead byte.
  for (int back = 0; back < 4 && cut > 0 && is_continuation(text[cut]); ++back) --cut;
  if (is_continuation(text[cut])) cut = limit;  // not UTF-8 there: cut where asked
  std::string out(text.substr(0, cut));
  out += "... [";
  out += std::to_string(text.size());
  out += " bytes in all]";
  return out;
}

}  // namespace solvantrix
