/*
 * Decodes a JSON Patch document from the streaming reader into Patch operations, renders them back
 * for diagnostics, and applies them through apply_operation. Patch::json_decode walks the array
 * and hands each element to decode_operation. That function buffers only op, path, from and value,
 * then validates them after the object closes, so member order never matters. kOperationNames is
 * indexed by the Op enumerator value, and both decoding and debug_text rely on that. patch()
 * shares one BuiltValueBudget across all operations, so the copy limit covers the whole patch, not
 * each step.
 */
#include "opawasm/builtins/impls/json.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json_number.h"
#include "common/json_writer.h"
#include "opawasm/builtins/impls/json_patch.h"

namespace solvantrix::opawasm::builtins::impls::json {
namespace {

namespace sjson = ::solvantrix::json;

// The order must match PatchOperation::Op exactly. decode_operation casts the found index to Op
// and debug_text indexes by it, so "move" at index 3 becomes Op::Move.
constexpr std::array<std::string_view, 6> kOperationNames = {"add", "remove", "replace", "move", "copy", "test"};

// The members each operation needs, in the order in which missing ones are
// reported.
std::vector<std::string_view> needed_members(PatchOperation::Op op) {
  switch (op) {
    case PatchOperation::Op::Add:
    case PatchOperation::Op::Replace:
    case PatchOperation::Op::Test:
      return {"path", "value"};
    case PatchOperation::Op::Remove:
      return {"path"};
    case PatchOperation::Op::Move:
    case PatchOperation::Op::Copy:
      return {"from", "path"};
  }
  // Reached only if op holds a value outside the enumerators, since the switch covers all six.
  return {"path"};
}

// A JSON value as failure texts describe what was found.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + sjson::format_display_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + sjson::debug_quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    // Objects, and any other kind such as binary, are described as "map".
    default:
      return "map";
  }
}

// One operation object. Its members may come in any order ("op" last
// included), so the ones that matter are read first and checked once the
// object is closed.
sjson::Result<PatchOperation> decode_operation(sjson::Reader& reader) {
  sjson::Result<sjson::Token> token = reader.peek();
  if (!token) return std::unexpected(std::move(token).error());
  // Checking the peeked token first gives a type error that names what was expected.
  if (*token != sjson::Token::kObject) return std::unexpected(reader.invalid_type("a JSON Patch operation"));
  if (sjson::Result<void> begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun).error());
  std::vector<std::pair<std::string, nlohmann::json>> members;
  while (true) {
    sjson::Result<std::optional<std::string>> key = reader.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    // A null key means the object has closed.
    if (!*key) break;
    // Unknown members are skipped without being stored, so they never reach the duplicate or type
    // checks.
    if (**key != "op" && **key != "path" && **key != "from" && **key != "value") {
      if (sjson::Result<void> skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped).error());
      continue;
    }
    sjson::Result<nlohmann::json> value = reader.read_value();
    if (!value) return std::unexpected(std::move(value).error());
    // Repeated members are all kept here so that the checks below can report them.
    members.emplace_back(std::move(**key), std::move(*value));
  }

  const nlohmann::json* op_name = nullptr;
  for (const auto& [name, value] : members) {
    if (name != "op") continue;
    // Every "op" member is collected, so a second one counts as a duplicate even when both name
    // the same operation.
    if (op_name != nullptr) return std::unexpected(reader.error("duplicate field `op`"));
    op_name = &value;
  }
  if (op_name == nullptr) return std::unexpected(reader.error("missing field `op`"));
  if (!op_name->is_string()) {
    return std::unexpected(reader.error("invalid type: " + describe(*op_name) + ", expected variant identifier"));
  }
  PatchOperation operation;
  const std::string& op_text = op_name->get_ref<const std::string&>();
  std::size_t variant = 0;
  while (variant < kOperationNames.size() && kOperationNames[variant] != op_text) ++variant;
  if (variant == kOperationNames.size()) {
    return std::unexpected(reader.error("unknown variant `" + op_text + "`, expected " +
                                        sjson::expected_variants(kOperationNames.data(), kOperationNames.size())));
  }
  operation.op = static_cast<PatchOperation::Op>(variant);

  // Only the members the chosen operation needs are checked. A "value" on a remove, or a "from" on
  // an add, is ignored even if it has the wrong type or is repeated.
  const std::vector<std::string_view> needed = needed_members(operation.op);
  std::vector<std::string_view> seen;
  for (auto& [name, value] : members) {
    if (std::find(needed.begin(), needed.end(), name) == needed.end()) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return std::unexpected(reader.error("duplicate field `" + name + "`"));
    }
    seen.push_back(name);
    // The value member accepts any JSON kind, null included.
    if (name == "value") {
      operation.value = std::move(value);
      continue;
    }
    // Only path and from reach this point, and both must be strings.
    if (!value.is_string()) {
      return std::unexpected(reader.error("invalid type: " + describe(value) + ", expected a string"));
    }
    (name == "path" ? operation.path : operation.from) = value.get<std::string>();
  }
  // Missing members are reported in needed_members order, so a move lacking both reports `from`
  // first.
  for (std::string_view name : needed) {
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
      return std::unexpected(reader.error("missing field `" + std::string(name) + "`"));
    }
  }
  return operation;
}

}  // namespace

::solvantrix::json::Result<Patch> Patch::json_decode(::solvantrix::json::Reader& reader) {
  sjson::Result<sjson::Token> token = reader.peek();
  if (!token) return std::unexpected(std::move(token).error());
  if (*token != sjson::Token::kArray) return std::unexpected(reader.invalid_type("a sequence"));
  if (sjson::Result<void> begun = reader.begin_array(); !begun) return std::unexpected(std::move(begun).error());
  Patch patch;
  while (true) {
    // next_element reports false once the array closes, so an empty array yields a Patch with no
    // operations.
    sjson::Result<bool> more = reader.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return patch;
    sjson::Result<PatchOperation> operation = decode_operation(reader);
    // The first bad element ends decoding, and no partial patch is returned.
    if (!operation) return std::unexpected(std::move(operation).error());
    patch.operations.push_back(std::move(*operation));
  }
}

std::string Patch::debug_text() const {
  nlohmann::json out = nlohmann::json::array();
  for (const PatchOperation& operation : operations) {
    // Casting the Op back to an index relies on kOperationNames following the enumerator order.
    nlohmann::json entry = {{"op", std::string(kOperationNames[static_cast<std::size_t>(operation.op)])}};
    // Only the needed members are written, so a remove shows just op and path.
    for (const std::string_view member : needed_members(operation.op)) {
      if (member == "path") entry["path"] = operation.path;
      if (member == "from") entry["from"] = operation.from;
      if (member == "value") entry["value"] = operation.value;
    }
    out.push_back(std::move(entry));
  }
  return sjson::to_compact(out);
}

Result<nlohmann::json> patch(nlohmann::json object, Patch patch) {
  impls::internal::BuiltValueBudget budget;
  // The operations apply in order to `object`, which is a by-value parameter, so the caller's own
  // value is untouched.
  for (const PatchOperation& operation : patch.operations) {
    switch (internal::apply_operation(object, operation, budget)) {
      case internal::Applied::kDone:
        break;
      case internal::Applied::kFailed:
        // A failed operation discards all earlier changes and yields {} as a success, not an
        // error.
        return nlohmann::json::object();
      case internal::Applied::kTooLarge:
        return std::unexpected(Error(std::string(impls::internal::kBuiltValueTooLarge)));
    }
  }
  return object;
}

}  // namespace solvantrix::opawasm::builtins::impls::json
