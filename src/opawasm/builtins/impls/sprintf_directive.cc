/*
 * Splits a printf-style format into a flat list of verbatim runs and parsed directives.
 * parse_format keeps the text up to each '%' as a view into the format and hands the rest to a
 * DirectiveParser. That parser reads flags, width, precision, length modifier and conversion in
 * that order, consuming its own view as it goes, and the caller resumes from whatever the view has
 * left. Any malformed directive discards the whole list.
 */
#include "opawasm/builtins/impls/sprintf_directive.h"

#include <array>
#include <limits>

namespace solvantrix::opawasm::builtins::impls::internal {
namespace {

// Tried in this order; the first that matches is skipped.
constexpr std::array<std::string_view, 10> kLengthModifiers = {"hh", "h", "ll", "l", "q", "L", "j", "z", "Z", "t"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class DirectiveParser {
 public:
  // `rest` starts just after the "%".
  explicit DirectiveParser(std::string_view rest) : rest_(rest) {}

  // Without a '.', the precision keeps Directive's default of 6; a '.' with no number gives 0. So
  // "%f" has precision 6 and "%.f" has 0. For example, "a%5db" becomes Verbatim "a", a width-5
  // kDecimal directive, and Verbatim "b".
  std::optional<Directive> parse() {
    Directive directive;
    read_flags(directive.flags);
    std::optional<Count> width = read_count(/*absent=*/0);
    if (!width) return std::nullopt;
    directive.width = *width;
    if (consume('.')) {
      std::optional<Count> precision = read_count(/*absent=*/0);
      if (!precision) return std::nullopt;
      directive.precision = *precision;
    }
    skip_length_modifier();
    std::optional<Conversion> conversion = read_conversion();
    if (!conversion) return std::nullopt;
    directive.conversion = *conversion;
    return directive;
  }

  // What is left of the format after the directive.
  std::string_view rest() const { return rest_; }

 private:
  bool consume(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  void read_flags(Flags& flags) {
    // Flags may repeat and combine in any order; "%-0+5d" sets three of them.
    while (!rest_.empty()) {
      switch (rest_.front()) {
        case '#': flags.alternate = true; break;
        case '0': flags.zero_pad = true; break;
        case '-': flags.left_adjust = true; break;
        case ' ': flags.space_sign = true; break;
        case '+': flags.plus_sign = true; break;
        default: return;
      }
      rest_.remove_prefix(1);
    }
  }

  // "*", or a digit 1 to 9 and more digits, or nothing (`absent`). Nothing
  // for a number above the 32-bit range.
  std::optional<Count> read_count(std::int32_t absent) {
    if (consume('*')) return Count{.from_value = true, .value = 0};
    // read_flags has already taken every leading '0', so a width never starts with one here.
    if (rest_.empty() || !is_digit(rest_.front()) || rest_.front() == '0') {
      return Count{.from_value = false, .value = absent};
    }
    std::int64_t value = 0;
    while (!rest_.empty() && is_digit(rest_.front())) {
      value = value * 10 + (rest_.front() - '0');
      // Checked after each digit, so value stays at most 2147483647 * 10 + 9 and cannot overflow
      // 64 bits. "%2147483648d" yields nothing.
      if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
      rest_.remove_prefix(1);
    }
    return Count{.from_value = false, .value = static_cast<std::int32_t>(value)};
  }

  void skip_length_modifier() {
    for (std::string_view modifier : kLengthModifiers) {
      if (rest_.starts_with(modifier)) {
        rest_.remove_prefix(modifier.size());
        return;
      }
    }
  }

  std::optional<Conversion> read_conversion() {
    if (rest_.empty()) return std::nullopt;
    const char c = rest_.front();
    // The character is consumed even when it is unrecognised; parse then fails, so the position no
    // longer matters.
    rest_.remove_prefix(1);
    switch (c) {
      case 'd':
      case 'i':
      case 'u': return Conversion::kDecimal;
      case 'o': return Conversion::kOctal;
      case 'x': return Conversion::kHexLower;
      case 'X': return Conversion::kHexUpper;
      case 'p': return Conversion::kPointer;
      case 'e': return Conversion::kScientificLower;
      case 'E': return Conversion::kScientificUpper;
      case 'f':
      case 'F': return Conversion::kFixed;
      case 'g': return Conversion::kCompactLower;
      case 'G': return Conversion::kCompactUpper;
      case 'c':
      case 'C': return Conversion::kCharacter;
      case 's':
      case 'S': return Conversion::kString;
      case '%': return Conversion::kPercent;
      default: return std::nullopt;
    }
  }

  std::string_view rest_;
};

}  // namespace

std::optional<std::vector<Element>> parse_format(std::string_view format) {
  std::vector<Element> elements;
  while (!format.empty()) {
    const std::size_t percent = format.find('%');
    // Text without '%' becomes one Verbatim up to the next '%' or the end. An empty format yields
    // an empty list rather than nothing.
    if (percent != 0) {
      const std::size_t length = percent == std::string_view::npos ? format.size() : percent;
      elements.emplace_back(Verbatim(format.substr(0, length)));
      format.remove_prefix(length);
      continue;
    }
    // "%%" comes out as a kPercent directive. A lone trailing "%" has no conversion and fails the
    // whole parse.
    DirectiveParser parser(format.substr(1));
    std::optional<Directive> directive = parser.parse();
    if (!directive) return std::nullopt;
    elements.emplace_back(*directive);
    // Resumes right after the directive's last character.
    format = parser.rest();
  }
  return elements;
}

}  // namespace solvantrix::opawasm::builtins::impls::internal
