#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace solvantrix::opawasm::builtins::impls::internal {

enum class Conversion {
  kDecimal,        // d i u
  kOctal,          // o
  kHexLower,       // x
  kHexUpper,       // X
  kPointer,        // p: x with the alternate form
  kScientificLower,  // e
  kScientificUpper,  // E
  kFixed,          // f F
  kCompactLower,   // g
  kCompactUpper,   // G
  kCharacter,      // c C
  kString,         // s S
  kPercent,        // %
};

struct Flags {
  bool alternate = false;     // #
  bool zero_pad = false;      // 0
  bool left_adjust = false;   // -
  bool space_sign = false;    // blank
  bool plus_sign = false;     // +
};

// A width or precision: written in the format, or taken from the next value.
struct Count {
  bool from_value = false;
  std::int32_t value = 0;
};

struct Directive {
  Flags flags;
  Count width;
  Count precision{.from_value = false, .value = 6};
  Conversion conversion = Conversion::kPercent;
};

// Text to copy as it stands; a view into the format.
using Verbatim = std::string_view;
using Element = std::variant<Verbatim, Directive>;

// Splits `format` into verbatim runs and directives: "%", flags "#0- +",
// width ("*" or digits not starting with 0), precision ("." then "*" or such
// digits, else 0), an ignored length modifier, one conversion character.
// Returns nothing for a malformed format, including a width or precision
// above 2147483647. The elements view into `format`.
[[nodiscard]] std::optional<std::vector<Element>> parse_format(std::string_view format);

}  // namespace solvantrix::opawasm::builtins::impls::internal
