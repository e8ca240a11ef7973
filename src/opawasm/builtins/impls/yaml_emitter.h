#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The YAML writer behind `yaml.marshal`.
namespace solvantrix::opawasm::builtins::impls::yaml::internal {

// Writes `value` as one YAML document without start or end marker, ending
// with a line feed: block style with an indentation step of 2, mapping
// entries in the value's order, empty collections as "[]" and "{}", strings
// plain where they read back unchanged and otherwise single-quoted,
// double-quoted (non-printable characters) or as literal blocks (line
// feeds); no line is ever folded.
[[nodiscard]] std::string write_document(const nlohmann::ordered_json& value);

}  // namespace solvantrix::opawasm::builtins::impls::yaml::internal
