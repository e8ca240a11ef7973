/*
 * Builds the one-line debug forms of the error-entity variants and of dynamic JSON values. Each
 * variant that holds a body prints as its kName, followed by its model's debug form in
 * parentheses. Status403 prints its name alone, and UnknownValue wraps the JSON form built here,
 * which recurses through arrays and objects.
 */
#include "api/apis/error_entity.h"

#include "common/json_writer.h"

namespace solvantrix::api::apis {
namespace {

// Shared by the variants that hold a body: the variant's kName, then the debug_text of its held
// model in parentheses, for example Status404(...).
template <class Variant>
std::string holding(const Variant& variant) {
  return std::string(Variant::kName) + "(" + models::debug_text(variant.value) + ")";
}

}  // namespace

std::string debug_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value prints as Null, the same as a JSON null, and a binary value below does
    // too.
    case nlohmann::json::value_t::discarded:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "Number(" + json::to_compact(value) + ")";
    case nlohmann::json::value_t::string:
      return "String(" + json::debug_quote(value.get_ref<const std::string&>()) + ")";
    case nlohmann::json::value_t::binary:
      return "Null";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      // Members appear in the object's iteration order. Each key is quoted with debug_quote, and
      // each value recurses through this function.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += json::debug_quote(key) + ": " + debug_text(member);
      }
      return out + "}";
    }
  }
  return "Null";
}

std::string debug_text(const Status400& variant) { return holding(variant); }
std::string debug_text(const Status401& variant) { return holding(variant); }
std::string debug_text(const Status403&) { return std::string(Status403::kName); }
std::string debug_text(const Status404& variant) { return holding(variant); }
std::string debug_text(const Status409& variant) { return holding(variant); }
std::string debug_text(const Status429& variant) { return holding(variant); }
std::string debug_text(const DefaultResponse& variant) { return holding(variant); }
std::string debug_text(const UnknownValue& variant) { return "UnknownValue(" + debug_text(variant.value) + ")"; }

}  // namespace solvantrix::api::apis
