#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace solvantrix::opawasm::builtins::impls::internal {

// One value to format: unsigned, signed (negative) or floating number, or
// text (a view into the caller's value).
using FormatValue = std::variant<std::uint64_t, std::int64_t, double, std::string_view>;

// Formats `values` by `format`, each directive taking from the front of the
// list its "*" width, then its "*" precision, then its value; "%%" takes
// none. Returns nothing for a malformed format, a missing or left-over
// value, a width or precision value outside the signed 32-bit integers, a
// value whose kind the conversion does not take (integers: d i u o x X p;
// doubles: e E f F g G; texts: s S), or fill beyond FillBudget.
[[nodiscard]] std::optional<std::string> format_values(std::string_view format,
                                                       std::span<const FormatValue> values);

}  // namespace solvantrix::opawasm::builtins::impls::internal
