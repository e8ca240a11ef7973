#pragma once

#include <string>

namespace solvantrix::json {

// Writes a finite double as JSON: the shortest digits that read back to the
// same value, in plain notation while the decimal exponent stays within 16
// digits ("1.0", "0.001", "1000000000000000.0") and in exponent notation
// beyond ("1e16", "1.5e-7"). Non-finite values are written as "null".
[[nodiscard]] std::string format_json_float(double value);

// Writes a double the way messages describe floating-point values: shortest
// round-trip digits, never an exponent, always with a decimal point
// ("1.0", "-0.0", "10000000000000000.0", "0.00000015").
[[nodiscard]] std::string format_display_float(double value);

}  // namespace solvantrix::json
