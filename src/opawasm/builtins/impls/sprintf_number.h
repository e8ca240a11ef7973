#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "opawasm/builtins/impls/sprintf_directive.h"

namespace solvantrix::opawasm::builtins::impls::internal {

// The fill characters (blanks and zeros from widths, zeros from precisions
// beyond the digits a double holds) that one formatting call may produce.
// Widths and precisions reach 2147483647, so without this a short format
// could ask for gigabytes.
class FillBudget {
 public:
  static constexpr std::size_t kLimit = std::size_t{1} << 20;

  // Takes `count` characters; false once the call would exceed the limit.
  [[nodiscard]] bool take(std::int64_t count);

 private:
  std::size_t used_ = 0;
};

// The layout of one formatted number. A negative width counts as 0, and so
// does a negative precision.
struct NumberStyle {
  Flags flags;
  std::int64_t width = 0;
  std::int64_t precision = 6;
};

// `conversion` is one of the integer conversions (decimal, octal, hex,
// pointer). No sign, precision ignored; the alternate form prefixes "0",
// "0x" or "0X". Nothing when the budget runs out.
[[nodiscard]] std::optional<std::string> write_unsigned(std::uint64_t value, Conversion conversion,
                                                        const NumberStyle& style, FillBudget& budget);

// A negative integer: decimal with a "-" after the leading blanks, the
// other integer conversions on its two's-complement bits.
[[nodiscard]] std::optional<std::string> write_signed(std::int64_t value, Conversion conversion,
                                                      const NumberStyle& style, FillBudget& budget);

// `conversion` is one of e, E, f, g, G. Nothing for a non-finite value or
// when the budget runs out.
[[nodiscard]] std::optional<std::string> write_floating(double value, Conversion conversion,
                                                        const NumberStyle& style, FillBudget& budget);

}  // namespace solvantrix::opawasm::builtins::impls::internal
