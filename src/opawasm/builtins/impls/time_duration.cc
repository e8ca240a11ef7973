// time.parse_duration_ns: a first term "<digits><unit>", then a tail of
// terms joined by "+" or "*" (or by nothing, a sum). The failure texts are
// fixed: policies may compare them.

#include <limits>
#include <vector>

#include "common/json_writer.h"
#include "opawasm/builtins/impls/time.h"

namespace solvantrix::opawasm::builtins::impls::time {
namespace {

using U128 = unsigned __int128;

// The largest duration a result may hold, 2^64 - 1 nanoseconds; every sum and product is checked
// against it in 128-bit arithmetic.
constexpr U128 kMaxDuration = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::string_view kMicroSign = "\xC2\xB5";  // U+00B5, the only non-ASCII unit letter
// Returned as the failure text when the first term's unit word is not found in kUnits.
constexpr std::string_view kUnitHint = "expect one of [y,mon,w,d,h,m,s,ms,\xC2\xB5s,us,ns] or their longer forms";

struct Unit {
  std::string_view word;
  std::uint64_t nanoseconds;
};

// Words are compared after ASCII lowercasing, so every entry is lowercase. "y" is 365 days of
// 86,400 s and "mon" is 30 days; "m" is minutes, so "2M" also means two minutes.
constexpr Unit kUnits[] = {
    {"y", 31'536'000'000'000'000},       {"year", 31'536'000'000'000'000},
    {"mon", 2'592'000'000'000'000},      {"month", 2'592'000'000'000'000},
    {"w", 604'800'000'000'000},          {"week", 604'800'000'000'000},
    {"d", 86'400'000'000'000},           {"day", 86'400'000'000'000},
    {"h", 3'600'000'000'000},            {"hour", 3'600'000'000'000},
    {"hr", 3'600'000'000'000},           {"m", 60'000'000'000},
    {"min", 60'000'000'000},             {"minute", 60'000'000'000},
    {"s", 1'000'000'000},                {"sec", 1'000'000'000},
    {"second", 1'000'000'000},           {"ms", 1'000'000},
    {"msec", 1'000'000},                 {"millisecond", 1'000'000},
    {"\xC2\xB5s", 1'000},                {"\xC2\xB5sec", 1'000},
    {"\xC2\xB5second", 1'000},           {"us", 1'000},
    {"usec", 1'000},                     {"usecond", 1'000},
    {"microsecond", 1'000},              {"ns", 1},
    {"nsec", 1},                         {"nanosecond", 1},
};

enum class Operator { kAdd, kMultiply };

char operator_char(Operator op) { return op == Operator::kAdd ? '+' : '*'; }

// digits is a view into the caller's text, which must outlive the term. A tail term with no unit
// word keeps the default of one second, and one with no operator adds.
struct Term {
  std::string_view digits;
  std::uint64_t unit_nanoseconds = kSecond;
  Operator op = Operator::kAdd;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  return n;
}

// The bytes of the run of ASCII letters and micro signs at the start.
std::size_t unit_word_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size()) {
    if (is_ascii_alpha(text[n])) {
      ++n;
    } else if (text.substr(n).starts_with(kMicroSign)) {
      n += kMicroSign.size();
    } else {
      break;
    }
  }
  return n;
}

std::optional<std::uint64_t> unit_length(std::string_view word) {
  // Only ASCII letters are folded and the micro sign's bytes pass through unchanged, so "MSEC"
  // becomes "msec", which is 1,000,000 ns.
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Unit& unit : kUnits) {
    if (unit.word == lower) return unit.nanoseconds;
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether every character of `text` is white space. Bytes that do not
// decode count as other characters.
bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. A continuation byte in lead position gives 0, and a
    // sequence cut off by the end of the text also stops the check as not white space.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The lead keeps its low 7 - length bits (5 for a two-byte form), and each following byte adds
    // six more bits.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_white_space(c)) return false;
    i += length;
  }
  // Empty or all-blank text yields true, which is what ends the tail loop in parse_duration_ns.
  return true;
}

// One tail term at the start of `text` and the bytes it takes, or nothing
// when no term can be read there.
std::optional<std::pair<Term, std::size_t>> read_tail_term(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  std::size_t operators = 0;
  while (i + operators < text.size() && (text[i + operators] == '+' || text[i + operators] == '*')) ++operators;
  Term term;
  if (operators > 1) return std::nullopt;
  if (operators == 1) {
    term.op = text[i] == '+' ? Operator::kAdd : Operator::kMultiply;
    ++i;
  }
  while (i < text.size() && is_blank(text[i])) ++i;
  const std::size_t digits = digit_run(text.substr(i));
  // A term needs digits. Blanks between the digits and the unit are not skipped, so "5 s" reads as
  // 5 seconds and then fails on the lone "s".
  if (digits == 0) return std::nullopt;
  term.digits = text.substr(i, digits);
  i += digits;
  if (const std::size_t word = unit_word_run(text.substr(i)); word > 0) {
    const std::optional<std::uint64_t> unit = unit_length(text.substr(i, word));
    if (!unit) return std::nullopt;
    term.unit_nanoseconds = *unit;
    i += word;
  }
  // The count includes leading blanks, so the caller's remove_prefix drops them together with the
  // term.
  return std::pair{term, i};
}

Error grammar_error(std::string_view detail) { return Error("dls express error: `" + std::string(detail) + "`"); }

Error reader_error(std::string_view input, std::string_view kind) {
  return grammar_error("Parsing Error: Error { input: " + ::solvantrix::json::debug_quote(input) +
                       ", code: " + std::string(kind) + " }");
}

Error overflow_error() { return Error("overflow error"); }

Result<U128> term_value(const Term& term) {
  U128 number = 0;
  for (char digit : term.digits) {
    number = number * 10 + static_cast<unsigned>(digit - '0');
    // Checked after each digit, so number stays below 2^64 and the next "* 10 + 9" cannot overflow
    // 128 bits.
    if (number > kMaxDuration) return std::unexpected(Error("parser error: `number too large to fit in target type`"));
  }
  // Both factors are below 2^64, so the product fits in 128 bits.
  const U128 value = number * term.unit_nanoseconds;
  // For example, 584y is 18,417,024,000,000,000,000 ns and passes, while 585y is
  // 18,448,560,000,000,000,000 and exceeds 2^64 - 1.
  if (value > kMaxDuration) return std::unexpected(overflow_error());
  return value;
}

// The tail's value; "*" multiplies durations as counts of seconds.
Result<U128> tail_value(const std::vector<Term>& tail) {
  // The first tail term's operator rules the whole tail, and a term without one counts as "+", so
  // "1h 2m*3" fails as mixed.
  const Operator op = tail.front().op;
  // A product starts from one second so that the first factor passes through unchanged.
  U128 total = op == Operator::kAdd ? 0 : kSecond;
  for (const Term& term : tail) {
    if (term.op != op) {
      return std::unexpected(Error(std::string("`not support '") + operator_char(op) + "' with '" +
                                   operator_char(term.op) + "' calculate`"));
    }
    Result<U128> value = term_value(term);
    if (!value) return std::unexpected(std::move(value).error());
    // Durations are multiplied as counts of seconds, and the result is truncated. "*2*3" runs 1e9,
    // 2e9, 6e9 ns, while "*1ns*1ns" runs 1 and then 0.
    total = op == Operator::kAdd ? total + *value : total * *value / kSecond;
    if (total > kMaxDuration) return std::unexpected(overflow_error());
  }
  return total;
}

}  // namespace

Result<unsigned __int128> parse_duration_ns(std::string duration) {
  const std::string_view text = duration;
  // Unlike tail terms, the first term must have both digits and a unit word; its failures use
  // reader_error with kind "Digit" or "Alpha".
  const std::size_t digits = digit_run(text);
  if (digits == 0) return std::unexpected(reader_error(text, "Digit"));
  const std::size_t word = unit_word_run(text.substr(digits));
  if (word == 0) return std::unexpected(reader_error(text.substr(digits), "Alpha"));
  const std::optional<std::uint64_t> unit = unit_length(text.substr(digits, word));
  if (!unit) return std::unexpected(reader_error(kUnitHint, "Alpha"));
  const Term first{text.substr(0, digits), *unit, Operator::kAdd};

  const std::string_view after_first = text.substr(digits + word);
  std::vector<Term> tail;
  // Each successful read consumes at least one digit, so the loop ends. Any unreadable term fails
  // with the whole input and everything after the first term.
  for (std::string_view rest = after_first; !only_white_space(rest);) {
    const std::optional<std::pair<Term, std::size_t>> term = read_tail_term(rest);
    if (!term) {
      return std::unexpected(grammar_error("unsupported duration string: [" + duration + "], caused by: [" +
                                           std::string(after_first) + "],"));
    }
    tail.push_back(term->first);
    rest.remove_prefix(term->second);
  }

  // The tail is evaluated before the first term, so a tail error is reported even when the first
  // number is itself too large.
  U128 tail_total = 0;
  if (!tail.empty()) {
    Result<U128> value = tail_value(tail);
    if (!value) return std::unexpected(std::move(value).error());
    tail_total = *value;
  }
  Result<U128> first_value = term_value(first);
  if (!first_value) return std::unexpected(std::move(first_value).error());
  if (tail.empty()) return *first_value;

  // Both operands are at most 2^64 - 1, so neither the sum nor the product
  // overflows 128 bits before the check.
  const U128 result = tail.front().op == Operator::kAdd ? *first_value + tail_total
                                                        : *first_value * tail_total / kSecond;
  // For example, "2h*3" gives a tail of 3e9 and 7.2e12 * 3e9 / 1e9 = 2.16e13 ns, six hours;
  // "1h+30m" gives 3.6e12 + 1.8e12 = 5.4e12.
  if (result > kMaxDuration) return std::unexpected(overflow_error());
  return result;
}

}  // namespace solvantrix::opawasm::builtins::impls::time
