#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

// Formatting builtins at the root of the library.
namespace solvantrix::opawasm::builtins::impls {

// Always fails with "not implemented".
[[nodiscard]] Result<std::vector<std::uint32_t>> indexof_n(std::string string, std::string search);

// Formats `values` by the printf-style `format` (flags "#0- +", width and
// precision as digits or "*", conversions d i u o x X p e E f F g G s S and
// "%%"). Numbers keep the kind their JSON text shows: non-negative integers
// are unsigned, negative ones signed, anything else a double. Fails with
// "can't format null", "can't format a boolean", "can't format array" or
// "can't format object" for the first value of such a kind (before the
// format is read), otherwise with "failed to call printf" for a malformed
// format, a missing or left-over value, a value that the conversion does not
// take, a width or precision value that is not a 32-bit integer, or padding
// beyond the output limit.
[[nodiscard]] Result<std::string> sprintf(std::string format, std::vector<nlohmann::json> values);

// Always fails with "not implemented".
[[nodiscard]] Result<bool> trace(std::string note);

}  // namespace solvantrix::opawasm::builtins::impls
