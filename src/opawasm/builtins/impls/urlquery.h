#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json_codec.h"
#include "opawasm/error.h"

// URL-query builtins: form encoding (application/x-www-form-urlencoded) and
// percent-decoding.
namespace solvantrix::opawasm::builtins::impls::urlquery {

// One text, or several: decodes from a JSON string (`many` false, one
// value) or an array of strings (`many` true, the empty array included).
// Any other value fails with "data did not match any variant of untagged
// enum OneOrMany".
struct OneOrMany {
  std::vector<std::string> values;
  bool many = false;

  [[nodiscard]] static ::solvantrix::json::Result<OneOrMany> json_decode(::solvantrix::json::Reader& reader);
  // "text" for one value, ["a", "b"] for several.
  [[nodiscard]] std::string debug_text() const;
};

// `x` percent-decoded; plus signs and malformed escapes stay as they are.
// Fails with the UTF-8 checker's message when the decoded bytes are not
// well-formed UTF-8.
[[nodiscard]] Result<std::string> decode(std::string x);

// The "&"-separated name=value pairs of `x`, form-decoded ("+" as a space,
// then percent escapes, then invalid UTF-8 replaced by U+FFFD), each name
// with its values in input order.
[[nodiscard]] std::map<std::string, std::vector<std::string>> decode_object(std::string x);

// `x` form-encoded: letters, digits and "*-._" as is, the space as "+",
// every other byte as "%XX" (upper-case hexadecimal).
[[nodiscard]] std::string encode(std::string x);

// One form-encoded key=value pair per value, keys ascending, values in list
// order, joined by "&"; a key with an empty list is left out.
[[nodiscard]] std::string encode_object(std::map<std::string, OneOrMany> x);

}  // namespace solvantrix::opawasm::builtins::impls::urlquery
