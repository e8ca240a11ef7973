/*
 * Implements the sprintf builtin: each JSON argument is converted to internal::FormatValue, and
 * the list is passed to internal::format_values. indexof_n and trace return the "not implemented"
 * error. Every value is converted before any formatting, so a null or boolean argument fails first
 * even when the format itself is malformed.
 */
#include "opawasm/builtins/impls/mod.h"

#include "opawasm/builtins/impls/not_implemented.h"
#include "opawasm/builtins/impls/sprintf_format.h"

namespace solvantrix::opawasm::builtins::impls {
namespace {

using Json = nlohmann::json;

// The formatting value of one element of `values`, or the error for the
// kinds that cannot be formatted. The reader stores non-negative integers
// unsigned, so only negative integers arrive as signed.
Result<internal::FormatValue> format_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::unexpected(Error("can't format null"));
    case Json::value_t::boolean:
      return std::unexpected(Error("can't format a boolean"));
    case Json::value_t::array:
      return std::unexpected(Error("can't format array"));
    case Json::value_t::object:
      return std::unexpected(Error("can't format object"));
    case Json::value_t::string:
      // The view points into `values`, which lives until sprintf returns, after formatting is
      // done.
      return std::string_view(*value.get_ptr<const Json::string_t*>());
    case Json::value_t::number_unsigned:
      return *value.get_ptr<const Json::number_unsigned_t*>();
    case Json::value_t::number_integer: {
      const std::int64_t number = *value.get_ptr<const Json::number_integer_t*>();
      // Non-negative signed integers are normalized to unsigned, so 5 formats the same whichever
      // kind holds it.
      if (number >= 0) return static_cast<std::uint64_t>(number);
      return number;
    }
    case Json::value_t::number_float:
      return *value.get_ptr<const Json::number_float_t*>();
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // Binary and discarded values share printf's generic failure text.
  return std::unexpected(Error("failed to call printf"));
}

}  // namespace

Result<std::vector<std::uint32_t>> indexof_n(std::string /*string*/, std::string /*search*/) {
  return std::unexpected(not_implemented());
}

Result<std::string> sprintf(std::string format, std::vector<nlohmann::json> values) {
  std::vector<internal::FormatValue> converted;
  converted.reserve(values.size());
  for (const Json& value : values) {
    Result<internal::FormatValue> one = format_value(value);
    if (!one) return std::unexpected(std::move(one).error());
    converted.push_back(*one);
  }
  std::optional<std::string> text = internal::format_values(format, converted);
  // Every failure reported by format_values collapses into this one message.
  if (!text) return std::unexpected(Error("failed to call printf"));
  return std::move(*text);
}

Result<bool> trace(std::string /*note*/) { return std::unexpected(not_implemented()); }

}  // namespace solvantrix::opawasm::builtins::impls
