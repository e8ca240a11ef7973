#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The YAML reader behind `yaml.unmarshal` and `yaml.is_valid`: one YAML 1.1
// document with plain scalars resolved to null, booleans, integers and
// floats, aliases expanded, and limits on nesting (128 open collections)
// and alias expansion (100 per parse event).
namespace solvantrix::opawasm::builtins::impls::yaml::internal {

// The document as a JSON value; an empty text gives null. Mapping keys are
// taken as written; a later repeated key replaces the earlier one. Fails
// with the reader's message: syntax errors ("<problem> at line L column
// C"), "deserializing from YAML containing more than one document is not
// supported", "result too large: more than 64 MiB" once what the copies of
// anchored nodes (the aliases' expansions) add passes that size (see
// built_value_budget.h; what the text spells out is not counted), or a node
// error
// ("<location>: <message> at line L column C", the location only inside a
// collection, the position left out for a node at the very start of the
// text).
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(std::string_view text);

// Whether the text reads as one YAML document value: keys of any kind but no
// two equal keys in a mapping, no integer that needs 128 bits, local tags
// allowed. False also when the keys that aliases expand pass the size bound
// of built_value_budget.h.
[[nodiscard]] bool is_valid_document(std::string_view text);

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
