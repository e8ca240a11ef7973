/*
 * Turns an enumeration's fixed list of JSON texts into readable "expected" wording, and reads a
 * variant index from a Reader. decode_variant accepts a bare JSON string or an object holding
 * exactly one member whose value is null. It finds the name by linear search and reports an
 * unknown name together with the expected_variants list.
 */
#include "common/json_codec.h"

#include "common/text_excerpt.h"

namespace solvantrix::json {

// A zero count gives "no variants". Each text is wrapped in backticks as given, with no escaping.
std::string expected_variants(const std::string_view* texts, std::size_t count) {
  const auto quoted = [](std::string_view t) { return "`" + std::string(t) + "`"; };
  if (count == 0) return "no variants";
  if (count == 1) return quoted(texts[0]);
  if (count == 2) return quoted(texts[0]) + " or " + quoted(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(texts[i]);
  }
  return out;
}

Result<std::size_t> decode_variant(Reader& r, const std::string_view* texts, std::size_t count) {
  // The index is the text's position in the array. When the name is unknown, the error is placed
  // at the reader's current position, which is just after the name, and it quotes an excerpt of
  // the name rather than the whole name.
  const auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < count; ++i) {
      if (texts[i] == name) return i;
    }
    return std::unexpected(
        r.error("unknown variant `" + text_excerpt(name) + "`, expected " + expected_variants(texts, count)));
  };
  Result<Token> token = r.peek();
  if (!token) return std::unexpected(std::move(token).error());
  if (*token == Token::kString) {
    Result<std::string> name = r.read_string();
    if (!name) return std::unexpected(std::move(name).error());
    return find(*name);
  }
  // Numbers, booleans, null and arrays all fail here, and the error points at the offending
  // character.
  if (*token != Token::kObject) return std::unexpected(r.peek_error("expected value"));
  if (Result<void> begun = r.begin_object(); !begun) return std::unexpected(std::move(begun).error());
  Result<std::optional<std::string>> key = r.next_key();
  if (!key) return std::unexpected(std::move(key).error());
  // An empty object `{}` names no variant.
  if (!*key) return std::unexpected(r.error("expected value"));
  Result<std::size_t> index = find(**key);
  // An unknown key fails before its value is read.
  if (!index) return index;
  Result<Token> value = r.peek();
  if (!value) return std::unexpected(std::move(value).error());
  // For a member whose value is not null, such as {"a":1}, invalid_type consumes the value to
  // describe it: "invalid type: integer `1`, expected unit variant".
  if (*value != Token::kNull) return std::unexpected(r.invalid_type("unit variant"));
  if (Result<void> n = r.read_null(); !n) return std::unexpected(std::move(n).error());
  // This call must see the closing brace; it consumes it and pops the object state. A second
  // member is read as a key and then rejected.
  Result<std::optional<std::string>> end = r.next_key();
  if (!end) return std::unexpected(std::move(end).error());
  if (*end) return std::unexpected(r.error("expected value"));
  return index;
}

}  // namespace solvantrix::json
