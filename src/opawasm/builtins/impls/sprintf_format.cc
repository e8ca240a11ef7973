/*
 * Renders a format against a list of values. parse_format yields the elements, and Walker appends
 * each verbatim run and the text of each directive, taking values strictly left to right. A
 * directive takes its '*' width first, then its '*' precision, then its own value. The run fails
 * unless every value is used. Numbers go to the writers of sprintf_number.h, each handed the
 * walker's budget_ member, and strings are copied as they stand.
 */
#include "opawasm/builtins/impls/sprintf_format.h"

#include <limits>
#include <vector>

#include "opawasm/builtins/impls/sprintf_directive.h"
#include "opawasm/builtins/impls/sprintf_number.h"

namespace solvantrix::opawasm::builtins::impls::internal {
namespace {

bool is_integer_conversion(Conversion conversion) {
  // kCharacter is not in this list, so an integer value under %c is refused.
  return conversion == Conversion::kDecimal || conversion == Conversion::kOctal ||
         conversion == Conversion::kHexLower || conversion == Conversion::kHexUpper ||
         conversion == Conversion::kPointer;
}

// A "*" width or precision: an integer value in the signed 32-bit range.
std::optional<std::int64_t> count_from(const FormatValue& value) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Negative counts pass, so a '*' width of -5 reaches the number writers as -5.
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i < kMin || *i > kMax) return std::nullopt;
    return *i;
  }
  return std::nullopt;
}

class Walker {
 public:
  explicit Walker(std::span<const FormatValue> values) : values_(values) {}

  std::optional<std::string> run(const std::vector<Element>& elements) {
    std::string out;
    for (const Element& element : elements) {
      if (const auto* verbatim = std::get_if<Verbatim>(&element)) {
        out += *verbatim;
        continue;
      }
      std::optional<std::string> piece = directive(std::get<Directive>(element));
      if (!piece) return std::nullopt;
      out += *piece;
    }
    // Leftover values fail the call just as missing ones do: "%d" with two values yields nothing.
    if (next_ != values_.size()) return std::nullopt;
    return out;
  }

 private:
  // Advances only when a value exists; nullptr means too few values.
  const FormatValue* take() { return next_ < values_.size() ? &values_[next_++] : nullptr; }

  std::optional<std::int64_t> count(const Count& count) {
    if (!count.from_value) return count.value;
    const FormatValue* value = take();
    if (value == nullptr) return std::nullopt;
    return count_from(*value);
  }

  std::optional<std::string> directive(const Directive& directive) {
    // A percent directive takes no value and ignores any '*' it holds, so such a star consumes
    // nothing.
    if (directive.conversion == Conversion::kPercent) return std::string("%");
    std::optional<std::int64_t> width = count(directive.width);
    if (!width) return std::nullopt;
    std::optional<std::int64_t> precision = count(directive.precision);
    if (!precision) return std::nullopt;
    const FormatValue* value = take();
    if (value == nullptr) return std::nullopt;
    const NumberStyle style{.flags = directive.flags, .width = *width, .precision = *precision};
    const Conversion conversion = directive.conversion;

    if (const auto* u = std::get_if<std::uint64_t>(value)) {
      if (!is_integer_conversion(conversion)) return std::nullopt;
      return write_unsigned(*u, conversion, style, budget_);
    }
    if (const auto* i = std::get_if<std::int64_t>(value)) {
      if (!is_integer_conversion(conversion)) return std::nullopt;
      return write_signed(*i, conversion, style, budget_);
    }
    // Any conversion reaches write_floating, which alone decides which conversions a double
    // accepts.
    if (const auto* f = std::get_if<double>(value)) {
      return write_floating(*f, conversion, style, budget_);
    }
    // Texts ignore width, precision and flags.
    if (conversion != Conversion::kString) return std::nullopt;
    // Any remaining value is read as a string_view.
    return std::string(std::get<std::string_view>(*value));
  }

  std::span<const FormatValue> values_;
  std::size_t next_ = 0;
  FillBudget budget_;
};

}  // namespace

// Yields nothing for a malformed format, an unusable '*' count, a value of the wrong kind, a
// writer that yields nothing, or a value count that does not match the directives.
std::optional<std::string> format_values(std::string_view format, std::span<const FormatValue> values) {
  std::optional<std::vector<Element>> elements = parse_format(format);
  if (!elements) return std::nullopt;
  return Walker(values).run(*elements);
}

}  // namespace solvantrix::opawasm::builtins::impls::internal
