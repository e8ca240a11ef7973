#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/error.h"

// JSON Patch builtin. (Inside this namespace, `json::` names this family;
// the JSON layer is `::solvantrix::json`.)
namespace solvantrix::opawasm::builtins::impls::json {

// One operation of a JSON Patch document (RFC 6902). `path` and `from` are
// JSON Pointers; `from` is used by move and copy, `value` by add, replace
// and test.
struct PatchOperation {
  enum class Op { Add, Remove, Replace, Move, Copy, Test };
  Op op = Op::Add;
  std::string path;
  std::string from;
  nlohmann::json value;
};

// A JSON Patch document: a JSON array of operation objects, each with "op"
// ("add", "remove", "replace", "move", "copy" or "test") and the members its
// operation needs ("path"; "value" for add, replace and test; "from" for
// move and copy); other members are ignored. Decoding fails on anything
// else ("invalid type: ..., expected a sequence", "missing field `op`",
// "unknown variant `x`, expected one of ...", "missing field `path`", ...).
struct Patch {
  std::vector<PatchOperation> operations;

  [[nodiscard]] static ::solvantrix::json::Result<Patch> json_decode(::solvantrix::json::Reader& reader);
  // The operations as a compact JSON array with the members each one uses,
  // for diagnostics.
  [[nodiscard]] std::string debug_text() const;
};

// `json.patch`: `object` with the operations applied in order, or the empty
// object {} as soon as one fails. Fails only when the values that "copy"
// operations build pass 64 MiB, with "result too large: more than 64 MiB"
// (see built_value_budget.h): the values that "add" and "replace" put in
// are in the patch already.
[[nodiscard]] Result<nlohmann::json> patch(nlohmann::json object, Patch patch);

}  // namespace solvantrix::opawasm::builtins::impls::json
