#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/error.h"

// YAML builtins.
namespace solvantrix::opawasm::builtins::impls::yaml {

// A value to write as YAML: any JSON value, with object members kept in the
// order of the JSON text. Integers that fit 64 bits stay integers (unsigned
// unless negative), other numbers are floats. Decoding fails on an object
// that repeats a member name ("duplicate entry with key \"name\"").
struct YamlValue {
  nlohmann::ordered_json value;

  [[nodiscard]] static ::solvantrix::json::Result<YamlValue> json_decode(::solvantrix::json::Reader& reader);
  // The value as compact JSON in its member order, for diagnostics.
  [[nodiscard]] std::string debug_text() const;
};

// `yaml.is_valid`: whether `x` reads as exactly one YAML document value.
[[nodiscard]] bool is_valid(std::string x);
// `yaml.marshal`: `x` written as a YAML document. Cannot fail.
[[nodiscard]] Result<std::string> marshal(YamlValue x);
// `yaml.unmarshal`: the one YAML document in `x` as a JSON value (null for
// an empty text). Fails with the reader's message (syntax errors, more than
// one document, unknown anchors, nesting and alias limits, tag mismatches,
// 128-bit integers, collections as keys, tagged nodes), with the failing
// node's location and position, and fails once the value it builds passes
// 64 MiB ("result too large: more than 64 MiB").
[[nodiscard]] Result<nlohmann::json> unmarshal(std::string x);

}  // namespace solvantrix::opawasm::builtins::impls::yaml
