/*
 * Implements the URL-query builtins with two private codecs: a percent decoder and a form encoder.
 * `decode` uses the percent decoder alone and then checks the bytes are UTF-8, while
 * `decode_object` splits on "&" and "=" and runs each part through `form_decode`, which turns "+"
 * into spaces before decoding escapes. `encode` and `encode_object` write through
 * `append_form_encoded`, and `OneOrMany` lets each key of `encode_object` carry one string or a
 * list.
 */
#include "opawasm/builtins/impls/urlquery.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/utf8.h"

namespace solvantrix::opawasm::builtins::impls::urlquery {
namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Every "%" followed by two hexadecimal digits becomes the byte they spell;
// any other "%" is copied and reading goes on right after it, so "%%41"
// gives "%A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The size test makes sure both digit positions exist: for "%4" at the end, size minus i is 2,
    // so the "%" is copied as is.
    if (text[i] == '%' && text.size() - i > 2) {
      const std::optional<unsigned> high = hex_value(text[i + 1]);
      const std::optional<unsigned> low = hex_value(text[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low, so the byte 0xE9 becomes "%E9" and "/" (0x2F) becomes "%2F".
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0F]);
    }
  }
}

std::string form_decode(std::string_view text) {
  // Plus signs become spaces before escapes are decoded, so an encoded "%2B" survives as a literal
  // "+".
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return utf8::decode_lossy(percent_decode(spaced));
}

}  // namespace

std::string OneOrMany::debug_text() const {
  // Only a single decoded string prints bare; a one-element array still gets brackets, so the two
  // inputs stay distinguishable.
  if (!many && values.size() == 1) return ::solvantrix::json::debug_quote(values.front());
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += ::solvantrix::json::debug_quote(values[i]);
  }
  return out + "]";
}

::solvantrix::json::Result<OneOrMany> OneOrMany::json_decode(::solvantrix::json::Reader& reader) {
  // The value is read whole first and only then matched against the two
  // shapes, so a mismatch anywhere inside it gives the one message below.
  ::solvantrix::json::Result<nlohmann::json> value = reader.read_value();
  if (!value) return std::unexpected(std::move(value).error());
  if (value->is_string()) return OneOrMany{{value->get<std::string>()}, false};
  if (value->is_array()) {
    OneOrMany out{{}, true};
    out.values.reserve(value->size());
    for (const nlohmann::json& element : *value) {
      // Stopping at the first non-string leaves `values` shorter than the array, which the size
      // check below treats as a mismatch; an empty array passes it.
      if (!element.is_string()) break;
      out.values.push_back(element.get<std::string>());
    }
    if (out.values.size() == value->size()) return out;
  }
  return std::unexpected(reader.error("data did not match any variant of untagged enum OneOrMany"));
}

Result<std::string> decode(std::string x) {
  // Without any "%" the text is returned unchanged and unchecked.
  if (x.find('%') == std::string::npos) return x;
  std::string bytes = percent_decode(x);
  if (std::optional<std::string> invalid = utf8::validation_error(bytes)) {
    return std::unexpected(Error(std::move(*invalid)));
  }
  return bytes;
}

std::map<std::string, std::vector<std::string>> decode_object(std::string x) {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest(x);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view sequence = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    const std::string_view name = sequence.substr(0, equals);
    // Only the first "=" splits: "a=b=c" gives name "a" with value "b=c", and a pair without "="
    // gets an empty value.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
    // Names are compared after decoding, so "a+b=1&a%20b=2" files both values under "a b", in that
    // order.
    out[form_decode(name)].push_back(form_decode(value));
  }
  return out;
}

std::string encode(std::string x) {
  std::string out;
  append_form_encoded(out, x);
  return out;
}

std::string encode_object(std::map<std::string, OneOrMany> x) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : x) {
    for (const std::string& v : value.values) {
      // The separator goes before every pair but the first, so a key with an empty list writes
      // nothing, not even an "&"; {"a": ["1", "2"], "b": "x y"} gives "a=1&a=2&b=x+y".
      if (!first) out.push_back('&');
      first = false;
      append_form_encoded(out, key);
      out.push_back('=');
      append_form_encoded(out, v);
    }
  }
  return out;
}

}  // namespace solvantrix::opawasm::builtins::impls::urlquery
