/*
 * Binds the YAML builtins to the internal reader and writer. Values to marshal are decoded by
 * `read_ordered`, which walks the JSON reader's tokens recursively into an `ordered_json`, so
 * object members keep their text order and a repeated name fails. `marshal` hands that tree to
 * `write_document`, while `is_valid` and `unmarshal` pass the text straight to the reader and turn
 * its error string into an `Error`.
 */
#include "opawasm/builtins/impls/yaml.h"

#include <unordered_set>

#include "common/json_writer.h"
#include "opawasm/builtins/impls/yaml_emitter.h"
#include "opawasm/builtins/impls/yaml_reader.h"

namespace solvantrix::opawasm::builtins::impls::yaml {
namespace {

namespace sjson = ::solvantrix::json;

sjson::Result<nlohmann::ordered_json> read_ordered(sjson::Reader& reader) {
  sjson::Result<sjson::Token> token = reader.peek();
  if (!token) return std::unexpected(std::move(token).error());
  // Each case except objects returns from inside the switch; the object case breaks out to the
  // loop below.
  switch (*token) {
    case sjson::Token::kNull: {
      if (sjson::Result<void> r = reader.read_null(); !r) return std::unexpected(std::move(r).error());
      return nlohmann::ordered_json(nullptr);
    }
    case sjson::Token::kBool: {
      sjson::Result<bool> b = reader.read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return nlohmann::ordered_json(*b);
    }
    case sjson::Token::kNumber: {
      sjson::Result<sjson::Number> n = reader.read_number();
      if (!n) return std::unexpected(std::move(n).error());
      switch (n->kind) {
        case sjson::Number::Kind::kUnsigned:
          return nlohmann::ordered_json(n->u);
        case sjson::Number::Kind::kSigned:
          return nlohmann::ordered_json(n->i);
        case sjson::Number::Kind::kFloat:
          break;
      }
      // Only the float kind reaches here, since both integer kinds return above.
      return nlohmann::ordered_json(n->f);
    }
    case sjson::Token::kString: {
      sjson::Result<std::string> s = reader.read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return nlohmann::ordered_json(std::move(*s));
    }
    case sjson::Token::kArray: {
      if (sjson::Result<void> r = reader.begin_array(); !r) return std::unexpected(std::move(r).error());
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      while (true) {
        sjson::Result<bool> more = reader.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return array;
        sjson::Result<nlohmann::ordered_json> item = read_ordered(reader);
        // The failed result already has the return type, so it is passed back unchanged.
        if (!item) return item;
        array.push_back(std::move(*item));
      }
    }
    case sjson::Token::kObject:
      break;
  }
  if (sjson::Result<void> r = reader.begin_object(); !r) return std::unexpected(std::move(r).error());
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
  // Names seen so far go in a hash set, so each member costs one hash lookup instead of a search
  // through the ordered member list; {"a":1,"a":2} fails at the second "a".
  std::unordered_set<std::string> seen;
  while (true) {
    sjson::Result<std::optional<std::string>> key = reader.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    // No further key means the closing brace has been read.
    if (!*key) return object;
    if (!seen.insert(**key).second) {
      return std::unexpected(reader.error("duplicate entry with key " + sjson::debug_quote(**key)));
    }
    sjson::Result<nlohmann::ordered_json> value = read_ordered(reader);
    if (!value) return value;
    // Names are known to be new: append without the member lookup.
    members.push_back({std::move(**key), std::move(*value)});
  }
}

}  // namespace

::solvantrix::json::Result<YamlValue> YamlValue::json_decode(::solvantrix::json::Reader& reader) {
  sjson::Result<nlohmann::ordered_json> value = read_ordered(reader);
  if (!value) return std::unexpected(std::move(value).error());
  return YamlValue{std::move(*value)};
}

std::string YamlValue::debug_text() const {
  // Indent -1 gives one-line output, non-ASCII characters stay UTF-8, and invalid UTF-8 bytes
  // become U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_valid(std::string x) { return internal::is_valid_document(x); }

Result<std::string> marshal(YamlValue x) { return internal::write_document(x.value); }

Result<nlohmann::json> unmarshal(std::string x) {
  std::expected<nlohmann::json, std::string> value = internal::read_json(x);
  // The reader's message becomes the builtin's error text unchanged.
  if (!value) return std::unexpected(Error(std::move(value).error()));
  return std::move(*value);
}

}  // namespace solvantrix::opawasm::builtins::impls::yaml
