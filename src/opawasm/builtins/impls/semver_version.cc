/*
 * Parses semantic-version text in a single position-tracking pass and orders parsed versions.
 * Parser reads three dot-separated numbers, then an optional '-' pre-release list, then an
 * optional '+' build list. Each failure names the part being read or just read, and for a bad byte
 * it also names the code point found there. Comparison goes field by field: the numbers as a
 * tuple, then the pre-release lists, then the build lists. Each list is compared identifier by
 * identifier, with numeric identifiers ordered by value and placed before alphanumeric ones.
 */
#include "opawasm/builtins/impls/semver_version.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <tuple>
#include <utility>

#include "opawasm/builtins/impls/debug_char.h"

namespace solvantrix::opawasm::builtins::impls::semver::internal {
namespace {

// Part names spliced into error messages, as in "invalid leading zero in minor version number".
constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPreRelease = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters, digits and '-' form identifiers; any other byte, '.' included, ends the
// current identifier.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty view as well; identifiers produced by parse_version are never empty.
bool is_numeric(std::string_view identifier) { return std::ranges::all_of(identifier, is_digit); }

// The code point that starts at `pos`. The text normally comes from a JSON
// string and is valid UTF-8; a stray byte reads as U+FFFD.
char32_t code_point_at(std::string_view text, std::size_t pos) {
  // Requires pos < text.size(); every caller checks this before reporting a character.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC2) {
    length = 2;
    value = lead & 0x1F;
  } else {
    return U'\uFFFD';
  }
  // Leads 0xF5 to 0xFF reach the three-byte branch above and are rejected here. A sequence cut off
  // by the end of the text is rejected here too.
  if (lead >= 0xF5 || pos + length > text.size()) return U'\uFFFD';
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return U'\uFFFD';
    // Each continuation byte adds six bits. Bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9,
    // which is U+00E9.
    value = (value << 6) | (next & 0x3F);
  }
  return value;
}

// parse() advances pos_ and never resets it, so one Parser serves one parse. text_ is a view, so
// the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> parse() {
    // Checked first so that an empty text gets its own message rather than the end-of-input one
    // for the major number.
    if (text_.empty()) return fail("empty string, expected a semver version");
    Version version;
    Result<std::uint64_t> major = number(kMajor);
    if (!major) return std::unexpected(std::move(major).error());
    if (Result<void> dot = expect_dot(kMajor); !dot) return std::unexpected(std::move(dot).error());
    Result<std::uint64_t> minor = number(kMinor);
    if (!minor) return std::unexpected(std::move(minor).error());
    if (Result<void> dot = expect_dot(kMinor); !dot) return std::unexpected(std::move(dot).error());
    Result<std::uint64_t> patch = number(kPatch);
    if (!patch) return std::unexpected(std::move(patch).error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    // Trailing bytes are reported against the last part read. For example, "1.2.3-rc!" fails with
    // an unexpected character after pre-release identifier.
    std::string_view last_part = kPatch;
    // '-' is looked for only before '+'. After '+', a '-' is an identifier character, so
    // "1.0.0+b-c" has the build "b-c".
    if (at('-')) {
      ++pos_;
      // Numeric pre-release identifiers may not carry leading zeros ("01" fails), while build
      // identifiers may ("001" passes).
      Result<std::string> pre = identifiers(kPreRelease, LeadingZeros::kRefused);
      if (!pre) return std::unexpected(std::move(pre).error());
      version.pre_release = std::move(*pre);
      last_part = kPreRelease;
    }
    if (at('+')) {
      ++pos_;
      Result<std::string> build = identifiers(kBuild, LeadingZeros::kAllowed);
      if (!build) return std::unexpected(std::move(build).error());
      version.build = std::move(*build);
      last_part = kBuild;
    }
    // Whatever the grammar cannot continue with ends up here, such as a blank or a second '+'.
    if (pos_ < text_.size()) return unexpected_character("after", last_part);
    return version;
  }

 private:
  enum class LeadingZeros { kAllowed, kRefused };

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

  // pos_ is in range at every call site, as code_point_at requires.
  std::unexpected<Error> unexpected_character(std::string_view relation, std::string_view part) const {
    return fail("unexpected character " + impls::internal::debug_char_literal(code_point_at(text_, pos_)) + " " +
                std::string(relation) + " " + std::string(part));
  }

  Result<std::uint64_t> number(std::string_view part) {
    if (pos_ >= text_.size()) return fail("unexpected end of input while parsing " + std::string(part));
    if (!is_digit(text_[pos_])) return unexpected_character("while parsing", part);
    // A lone "0" is allowed. A '0' followed by another digit is refused before any digit is
    // consumed.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return fail("invalid leading zero in " + std::string(part));
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // value * 10 + digit fits exactly when value <= (max - digit) / 10. So
      // "18446744073709551615" is accepted. "18446744073709551616" fails at its last digit,
      // because 1844674407370955161 exceeds (max - 6) / 10 = 1844674407370955160.
      if (value > (kMax - digit) / 10) return fail("value of " + std::string(part) + " exceeds u64::MAX");
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

  // Reports end of input or a wrong byte against the number just read. For example, "1" fails with
  // end of input while parsing major version number.
  Result<void> expect_dot(std::string_view part_read) {
    if (pos_ >= text_.size()) return fail("unexpected end of input while parsing " + std::string(part_read));
    if (text_[pos_] != '.') return unexpected_character("after", part_read);
    ++pos_;
    return {};
  }

  // One or more dot-separated identifiers; stops before the first byte that
  // cannot continue them.
  Result<std::string> identifiers(std::string_view part, LeadingZeros leading_zeros) {
    // The returned text spans every identifier together with its dots, from start to where the
    // loop stopped.
    const std::size_t start = pos_;
    while (true) {
      const std::size_t identifier_start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view identifier = text_.substr(identifier_start, pos_ - identifier_start);
      // Catches "1.0.0-", "1.0.0-a..b" and a trailing dot as in "1.0.0-a.".
      if (identifier.empty()) return fail("empty identifier segment in " + std::string(part));
      // Only all-digit identifiers are checked: "0a" and "0" pass, while "00" and "01" fail.
      if (leading_zeros == LeadingZeros::kRefused && identifier.size() > 1 && identifier.front() == '0' &&
          is_numeric(identifier)) {
        return fail("invalid leading zero in " + std::string(part));
      }
      if (!at('.')) break;
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Maps an ordering onto the -1/0/1 result of compare_versions.
int sign_of(std::strong_ordering order) {
  if (order < 0) return -1;
  if (order > 0) return 1;
  return 0;
}

// Digits-only identifiers without leading zeros: the shorter is smaller.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Neither side has leading zeros, so the longer one has the larger value: "9" < "10". Equal
  // lengths compare digit by digit, with no integer conversion and thus no overflow for long
  // identifiers.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Build identifiers may carry leading zeros: compare the values first, then
// the number of zeros, so that 0 < 00 < 1 < 01 < 001 < 2 < 10.
std::strong_ordering compare_numeric_with_zeros(std::string_view a, std::string_view b) {
  // find_first_not_of returns npos for an all-zero text, and clamping to size counts every zero.
  // So "000" strips to an empty view with three zeros, and compare_numeric treats that empty view
  // as the smallest value.
  const std::size_t a_zeros = std::min(a.find_first_not_of('0'), a.size());
  const std::size_t b_zeros = std::min(b.find_first_not_of('0'), b.size());
  if (std::strong_ordering by_value = compare_numeric(a.substr(a_zeros), b.substr(b_zeros)); by_value != 0) {
    return by_value;
  }
  return a_zeros <=> b_zeros;
}

enum class NumericRule { kPreRelease, kBuild };

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, NumericRule rule) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    return rule == NumericRule::kPreRelease ? compare_numeric(a, b) : compare_numeric_with_zeros(a, b);
  }
  // Numeric identifiers order before alphanumeric ones. Two alphanumeric identifiers compare by
  // byte value, so "Beta" < "alpha" because uppercase letters come first in ASCII.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Two non-empty dot-separated lists, pairwise from the left; a longer list
// with an equal prefix orders last.
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b, NumericRule rule) {
  while (true) {
    // With no dot left, the identifier runs to the end of the list.
    const std::size_t a_end = std::min(a.find('.'), a.size());
    const std::size_t b_end = std::min(b.find('.'), b.size());
    if (std::strong_ordering order = compare_identifier(a.substr(0, a_end), b.substr(0, b_end), rule); order != 0) {
      return order;
    }
    const bool a_more = a_end < a.size();
    const bool b_more = b_end < b.size();
    // Once either list is exhausted, the one with identifiers left orders last: "alpha" <
    // "alpha.1". If both are exhausted, the lists are equal.
    if (!a_more || !b_more) return a_more <=> b_more;
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A release orders after every pre-release of the same version.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  return compare_identifier_lists(a, b, NumericRule::kPreRelease);
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // The sense is the reverse of compare_pre_release. !a.empty() is false for an absent build, so
  // 1.0.0 orders before 1.0.0+b.
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  return compare_identifier_lists(a, b, NumericRule::kBuild);
}

}  // namespace

// Each call gets a fresh Parser, so no position carries over between texts.
Result<Version> parse_version(std::string_view text) { return Parser(text).parse(); }

int compare_versions(const Version& a, const Version& b) {
  // std::tie compares major, then minor, then patch, through references and without copying.
  if (std::strong_ordering order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return sign_of(order);
  }
  if (std::strong_ordering order = compare_pre_release(a.pre_release, b.pre_release); order != 0) {
    return sign_of(order);
  }
  return sign_of(compare_build(a.build, b.build));
}

}  // namespace solvantrix::opawasm::builtins::impls::semver::internal
