/*
 * Writes a JSON tree as block-style YAML. `write_document` calls one of the `Emitter`'s two entry
 * points: `scalar` for anything that is not a non-empty collection, or `block`, which recurses
 * through `sequence` and `mapping` with indentation growing two columns per level. All text goes
 * into one buffer that `take` moves out at the end. Strings go through `string_scalar`, which
 * picks plain, single-quoted, double-quoted or literal-block form from the text's code points.
 */
#include "opawasm/builtins/impls/yaml_emitter.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/json_number.h"
#include "common/utf8.h"
#include "opawasm/builtins/impls/yaml_scalar.h"

namespace solvantrix::opawasm::builtins::impls::yaml::internal {
namespace {

constexpr std::size_t kIndentStep = 2;
// Longer keys are written as explicit keys ("? key"), which YAML readers
// accept at any length.
constexpr std::size_t kMaxImplicitKeyLength = 128;

// Decodes well-formed UTF-8 (the JSON reader guarantees it); a stray byte
// is taken as the code point of its value.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = b0;
    // A lead byte takes its full length only when that many bytes remain; a truncated sequence
    // falls back to a single byte.
    if (b0 >= 0xF0 && i + 3 < text.size()) {
      length = 4;
      cp = b0 & 0x07;
    } else if (b0 >= 0xE0 && i + 2 < text.size()) {
      length = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xC0 && i + 1 < text.size()) {
      length = 2;
      cp = b0 & 0x1F;
    }
    // Each continuation byte adds its low six bits: "é" (C3 A9) gives (0x03 << 6) | 0x29 = U+00E9.
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool is_printable(char32_t cp) {
  // Line feed is the only control character counted; tab, carriage return, U+0085 and U+FEFF are
  // not, so texts holding them end up double-quoted.
  return cp == U'\n' || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool is_line_break(char32_t cp) {
  return cp == U'\n' || cp == U'\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool has_non_printable(const std::u32string& cps) {
  for (char32_t cp : cps) {
    if (!is_printable(cp)) return true;
  }
  return false;
}

std::string hex_escape(char prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = {'\\', prefix};
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  return out;
}

std::string double_quoted(const std::u32string& cps) {
  std::string out = "\"";
  for (char32_t cp : cps) {
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // Named escapes are handled first, so a line feed, though printable here, is written "\n".
    if (is_printable(cp)) {
      utf8::append(out, cp);
    } else if (cp <= 0xFF) {
      out += hex_escape('x', cp, 2);
    } else if (cp <= 0xFFFF) {
      out += hex_escape('u', cp, 4);
    } else {
      out += hex_escape('U', cp, 8);
    }
  }
  return out + "\"";
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling the apostrophe is the only escape single quotes have: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// "|", the indentation and chomping indicators, then each line on its own
// line, `indent` spaces in; empty lines stay empty. The caller ends the
// last line.
std::string literal_block(std::string_view text, std::size_t indent) {
  std::string out = "|";
  // A leading space or line feed gets an explicit indentation indicator of 2, so the reader need
  // not infer the indentation from the first lines.
  if (text.front() == ' ' || text.front() == '\n') out += std::to_string(kIndentStep);
  // Chomping: "-" when there is no final line feed, "+" when the text is a lone line feed or ends
  // in several, none for exactly one.
  if (!text.ends_with('\n')) {
    out += '-';
  } else if (text == "\n" || text.ends_with("\n\n")) {
    out += '+';
  }
  std::string_view rest = text;
  // The final line feed is implied by the chomping; "a\n\n" becomes "|+" with a line "a" and one
  // empty line.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    out += '\n';
    if (!line.empty()) {
      out.append(indent, ' ');
      out += line;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Whether a string that reads back as itself still cannot be written plain.
bool needs_quotes(std::string_view text, const std::u32string& cps) {
  if (text.front() == ' ' || text.back() == ' ') return true;
  // A flow, anchor, tag, comment or quote character at the start would be read as syntax.
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return true;
  // "-x" can stay plain, but "- x" or a lone "-" would open a block entry; the same holds for "?"
  // and ":".
  if ((text.front() == '?' || text.front() == ':' || text.front() == '-') && (text.size() == 1 || text[1] == ' ')) {
    return true;
  }
  if (text.starts_with("---") || text.starts_with("...")) return true;
  // ": " inside or ":" at the end would make a mapping, and " #" below would start a comment.
  if (text.find(": ") != std::string_view::npos || text.ends_with(':')) return true;
  if (text.find(" #") != std::string_view::npos) return true;
  for (char32_t cp : cps) {
    if (is_line_break(cp) || !is_printable(cp)) return true;
  }
  return false;
}

// A string scalar; block lines (for texts with line feeds) go `indent`
// spaces in.
std::string string_scalar(std::string_view text, std::size_t indent) {
  const std::u32string cps = code_points(text);
  if (text.find('\n') != std::string_view::npos) {
    // Texts with line feeds become literal blocks unless a character needs escaping or a space
    // ends a line, as in "a \nb"; those are double-quoted.
    if (has_non_printable(cps) || text.ends_with(' ') || text.find(" \n") != std::string_view::npos) {
      return double_quoted(cps);
    }
    return literal_block(text, indent);
  }
  // A text the plain-scalar resolver reads as another kind, or that `is_zero_padded` accepts, is
  // single-quoted so it reads back as a string.
  if (resolve_plain(text).kind != Scalar::Kind::kString || is_zero_padded(text)) return single_quoted(text);
  // Single quotes cannot escape, so a text with a non-printable character is double-quoted
  // instead.
  if (needs_quotes(text, cps)) return has_non_printable(cps) ? double_quoted(cps) : single_quoted(text);
  return std::string(text);
}

std::string float_scalar(double value) {
  // NaN and the infinities have no JSON spelling, so they take ".nan", ".inf" and "-.inf".
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  return ::solvantrix::json::format_json_float(value);
}

bool is_block(const nlohmann::ordered_json& value) {
  // Empty collections are left out: they are written as "[]" and "{}" on the current line.
  return (value.is_array() || value.is_object()) && !value.empty();
}

class Emitter {
 public:
  std::string take() { return std::move(out_); }

  // A value that is not a non-empty collection, on the current line.
  void scalar(const nlohmann::ordered_json& value, std::size_t indent) {
    switch (value.type()) {
      case nlohmann::ordered_json::value_t::null:
        out_ += "null";
        break;
      case nlohmann::ordered_json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case nlohmann::ordered_json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case nlohmann::ordered_json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case nlohmann::ordered_json::value_t::number_float:
        out_ += float_scalar(value.get<double>());
        break;
      case nlohmann::ordered_json::value_t::string:
        out_ += string_scalar(value.get_ref<const std::string&>(), indent + kIndentStep);
        break;
      case nlohmann::ordered_json::value_t::array:
        out_ += "[]";
        break;
      case nlohmann::ordered_json::value_t::object:
        out_ += "{}";
        break;
      case nlohmann::ordered_json::value_t::binary:
      case nlohmann::ordered_json::value_t::discarded:
        out_ += "null";
        break;
    }
    out_ += '\n';
  }

  // A non-empty collection whose entries sit `indent` columns in; when
  // `inline_start` is set the first entry continues the current line.
  void block(const nlohmann::ordered_json& value, std::size_t indent, bool inline_start) {
    if (value.is_array()) {
      sequence(value, indent, inline_start);
    } else {
      mapping(value, indent, inline_start);
    }
  }

 private:
  void sequence(const nlohmann::ordered_json& items, std::size_t indent, bool inline_start) {
    for (const nlohmann::ordered_json& item : items) {
      // Only the first entry may continue the caller's line; nested collections start on their "-
      // " line, so [[1, 2]] is written "- - 1\n  - 2\n".
      if (!inline_start) out_.append(indent, ' ');
      inline_start = false;
      out_ += "- ";
      if (is_block(item)) {
        block(item, indent + kIndentStep, true);
      } else {
        scalar(item, indent);
      }
    }
  }

  void mapping(const nlohmann::ordered_json& entries, std::size_t indent, bool inline_start) {
    for (const auto& [key, value] : entries.items()) {
      if (!inline_start) out_.append(indent, ' ');
      inline_start = false;
      if (key.find('\n') != std::string::npos || key.size() > kMaxImplicitKeyLength) {
        // Explicit key: "? ", the key, then ": " on its own line at the same indent; key "x\ny"
        // with value 1 gives "? |-\n  x\n  y\n: 1\n". The 128 limit counts UTF-8 bytes.
        out_ += "? ";
        out_ += string_scalar(key, indent + kIndentStep);
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += ": ";
        if (is_block(value)) {
          block(value, indent + kIndentStep, true);
        } else {
          scalar(value, indent);
        }
        continue;
      }
      out_ += string_scalar(key, indent + kIndentStep);
      out_ += ':';
      if (value.is_object() && !value.empty()) {
        out_ += '\n';
        mapping(value, indent + kIndentStep, false);
      } else if (value.is_array() && !value.empty()) {
        // Sequences under a key are not indented further.
        out_ += '\n';
        sequence(value, indent, false);
      } else {
        out_ += ' ';
        scalar(value, indent);
      }
    }
  }

  std::string out_;
};

}  // namespace

std::string write_document(const nlohmann::ordered_json& value) {
  Emitter emitter;
  // A top-level scalar or empty collection is one line, 5 giving "5\n"; a collection starts at
  // column 0.
  if (is_block(value)) {
    emitter.block(value, 0, false);
  } else {
    emitter.scalar(value, 0);
  }
  return emitter.take();
}

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
