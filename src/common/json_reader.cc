/*
 * Reader is a pull parser over a text held in text_, read from position pos_. peek classifies the
 * next value by its first character without consuming it; the read_* methods consume one value.
 * Containers are walked with begin_array/next_element or begin_object/next_key. These share depth_
 * and the first_ stack, and they consume the closing bracket themselves. Errors turn an offset
 * into a line and a column. The expect_* and invalid_type methods wrap these steps with typed
 * mismatch messages.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cmath>

#include "common/json_number.h"
#include "common/text_excerpt.h"
#include "common/utf8.h"
#include "common/json_writer.h"

namespace solvantrix::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Reader::error_at(std::string message, std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, offset - line_start};
}

Error Reader::error(std::string message) const { return error_at(std::move(message), pos_); }

// Adds one so that the column names the unconsumed offending character itself. At the end of the
// text, there is no character to name.
Error Reader::peek_error(std::string message) const {
  return error_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_);
}

// Only the four JSON whitespace characters are skipped.
void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++pos_;
  }
}

// Only the first character is checked, so "nul" is classed as kNull and fails later in read_null.
Result<Token> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      return Token::kNull;
    case 't':
    case 'f':
      return Token::kBool;
    case '"':
      return Token::kString;
    case '[':
      return Token::kArray;
    case '{':
      return Token::kObject;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::kNumber;
      return std::unexpected(peek_error("expected value"));
  }
}

// The position advances before the comparison, so "trux" reports "expected ident" with the column
// on the x.
Result<void> Reader::parse_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    ++pos_;
    if (text_[pos_ - 1] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Result<void> Reader::read_null() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (text_[pos_] != 'n') return std::unexpected(peek_error("expected value"));
  ++pos_;
  return parse_literal("ull");
}

Result<bool> Reader::read_bool() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(peek_error("expected value"));
  ++pos_;
  if (Result<void> r = parse_literal(c == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r).error());
  return c == 't';
}

// Checks JSON number syntax without converting. A leading zero must stand alone, "+" is not a
// sign, and "." or "e" must be followed by a digit. The returned offsets let read_number slice the
// integer and fraction parts.
Result<Reader::NumberText> Reader::scan_number() {
  skip_whitespace();
  const std::size_t start = pos_;
  const auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  bool negative = false;
  if (at(pos_) == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
  const std::size_t int_start = pos_;
  // "01" and "-00" are rejected, but "0.5" and "0e3" are accepted.
  if (at(pos_) == '0') {
    ++pos_;
    if (is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
  } else {
    while (is_digit(at(pos_))) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (at(pos_) == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
    while (is_digit(at(pos_))) ++pos_;
  }
  const std::size_t frac_end = pos_;
  long long exponent = 0;
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (at(pos_) == '+' || at(pos_) == '-') {
      exp_negative = at(pos_) == '-';
      ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
    while (is_digit(at(pos_))) {
      // Accumulation stops once the exponent reaches 100000, which keeps long long from
      // overflowing. Later digits are still consumed, so "1e1234567" scans with exponent 123456.
      if (exponent < 100000) exponent = exponent * 10 + (at(pos_) - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  return NumberText{start, int_start, int_end, frac_end, exponent, negative, is_float};
}

// A plain integer becomes kUnsigned if it is non-negative. If it is negative and fits, it becomes
// kSigned. Everything else, including any fraction or exponent, goes through double.
Result<Number> Reader::read_number() {
  Result<NumberText> scanned = scan_number();
  if (!scanned) return std::unexpected(std::move(scanned).error());
  const auto [start, int_start, int_end, frac_end, exponent, negative, is_float] = *scanned;
  const std::string_view digits = text_.substr(int_start, int_end - int_start);
  Number number;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc()) {
      if (!negative) {
        number.kind = Number::Kind::kUnsigned;
        number.u = magnitude;
        return number;
      }
      // "-0" has no negative integer form, so it is kept as the float -0.0; integer codecs then
      // reject it as a floating point value.
      if (magnitude == 0) {
        number.kind = Number::Kind::kFloat;
        number.f = -0.0;
        return number;
      }
      // The magnitude 2^63 is allowed for negatives and mapped directly to INT64_MIN, because
      // negating it as int64 would overflow. "-9223372036854775809" fails this test and, like
      // integers beyond uint64, is read as a double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        number.kind = Number::Kind::kSigned;
        number.i = magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                       ? std::numeric_limits<std::int64_t>::min()
                       : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  const std::string_view whole = text_.substr(start, pos_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  (void)ptr;
  // For example, "1e400" gets magnitude 400 + 1 = 401 and is rejected as out of range.
  // "0.001e-400" skips the all-zero integer part, gets -400 - 2 = -402, and becomes zero, keeping
  // the sign.
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow (which reads as zero) from overflow by the position of
    // the first significant digit.
    long long magnitude = exponent;
    const std::string_view integer = digits;
    const std::size_t nonzero = integer.find_first_not_of('0');
    if (nonzero != std::string_view::npos) {
      magnitude += static_cast<long long>(integer.size() - nonzero);
    } else {
      const std::string_view fraction = frac_end > int_end ? text_.substr(int_end + 1, frac_end - int_end - 1) : "";
      const std::size_t first = fraction.find_first_not_of('0');
      magnitude -= first == std::string_view::npos ? 0 : static_cast<long long>(first);
    }
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  number.kind = Number::Kind::kFloat;
  number.f = value;
  return number;
}

// Runs of printable ASCII are copied in bulk. Bytes from 0x80 up are copied as whole UTF-8
// sequences once utf8::sequence_length accepts them, and escapes are decoded into UTF-8.
Result<std::string> Reader::read_string() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(peek_error("expected value"));
  ++pos_;
  std::string out;
  while (true) {
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run_start, pos_ - run_start));
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      // The position moves past the bad byte first, so the column points at it.
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(text_.substr(pos_));
      if (n == 0) {
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto read_hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        Result<std::uint32_t> first = read_hex4();
        if (!first) return std::unexpected(std::move(first).error());
        std::uint32_t cp = *first;
        // A low surrogate (DC00–DFFF) may only appear as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          Result<std::uint32_t> second = read_hex4();
          if (!second) return std::unexpected(std::move(second).error());
          if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// depth_ is checked after the increment, so kMaxDepth nested containers are allowed and one more
// fails. first_ gets a flag so that the first element or key needs no comma.
Result<void> Reader::begin_container(char open) {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (text_[pos_] != open) return std::unexpected(peek_error("expected value"));
  ++pos_;
  if (++depth_ > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  first_.push_back(true);
  return {};
}

Result<void> Reader::begin_array() { return begin_container('['); }

// After each true result, the caller must read exactly one value before calling again. A false
// result means the ']' has been consumed and the state popped. "[1,]" fails as a trailing comma;
// "[1 2]" fails with "expected `,` or `]`".
Result<bool> Reader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Result<void> Reader::begin_object() { return begin_container('{'); }

// Works like next_element, but it also reads the key string and the colon. It returns an empty
// optional once the '}' has been consumed, and the caller must read the member's value before
// calling again.
Result<std::optional<std::string>> Reader::next_key() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return std::optional<std::string>();
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  Result<std::string> key = read_string();
  if (!key) return std::unexpected(std::move(key).error());
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// Recurses through nested containers, so the nesting limit in begin_container also bounds the
// recursion.
Result<void> Reader::skip_value() {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  switch (*token) {
    case Token::kNull:
      return read_null();
    case Token::kBool: {
      Result<bool> b = read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return {};
    }
    case Token::kNumber: {
      // A skipped number only has to be well-formed: 1e999 is fine here.
      Result<NumberText> n = scan_number();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
    case Token::kString: {
      Result<std::string> s = read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return {};
    }
    case Token::kArray: {
      if (Result<void> r = begin_array(); !r) return r;
      while (true) {
        Result<bool> more = next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return {};
        if (Result<void> r = skip_value(); !r) return r;
      }
    }
    case Token::kObject: {
      if (Result<void> r = begin_object(); !r) return r;
      while (true) {
        Result<std::optional<std::string>> key = next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) return {};
        if (Result<void> r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

// Numbers keep their kind: unsigned, signed or float. A repeated object key keeps the later value
// through operator[].
Result<nlohmann::json> Reader::read_value() {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  switch (*token) {
    case Token::kNull: {
      if (Result<void> r = read_null(); !r) return std::unexpected(std::move(r).error());
      return nlohmann::json(nullptr);
    }
    case Token::kBool: {
      Result<bool> b = read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return nlohmann::json(*b);
    }
    case Token::kNumber: {
      Result<Number> n = read_number();
      if (!n) return std::unexpected(std::move(n).error());
      switch (n->kind) {
        case Number::Kind::kUnsigned:
          return nlohmann::json(n->u);
        case Number::Kind::kSigned:
          return nlohmann::json(n->i);
        case Number::Kind::kFloat:
          return nlohmann::json(n->f);
      }
      return nlohmann::json(nullptr);
    }
    case Token::kString: {
      Result<std::string> s = read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return nlohmann::json(std::move(*s));
    }
    case Token::kArray: {
      if (Result<void> r = begin_array(); !r) return std::unexpected(std::move(r).error());
      nlohmann::json array = nlohmann::json::array();
      while (true) {
        Result<bool> more = next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return array;
        Result<nlohmann::json> element = read_value();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
    }
    case Token::kObject: {
      if (Result<void> r = begin_object(); !r) return std::unexpected(std::move(r).error());
      nlohmann::json object = nlohmann::json::object();
      while (true) {
        Result<std::optional<std::string>> key = next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) return object;
        Result<nlohmann::json> member = read_value();
        if (!member) return member;
        object[std::move(**key)] = std::move(*member);
      }
    }
  }
  return nlohmann::json(nullptr);
}

// Only whitespace may follow the last value.
Result<void> Reader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// A scalar is consumed so the message can quote it, and the error then sits just after the value.
// An array or object is left unread, and the error points at its opening bracket. If the scalar
// itself is malformed, that parse error is returned instead.
Error Reader::invalid_type(std::string_view expected) {
  Result<Token> token = peek();
  if (!token) return std::move(token).error();
  std::string found;
  switch (*token) {
    case Token::kNull: {
      if (Result<void> r = read_null(); !r) return std::move(r).error();
      found = "null";
      break;
    }
    case Token::kBool: {
      Result<bool> b = read_bool();
      if (!b) return std::move(b).error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::kNumber: {
      Result<Number> n = read_number();
      if (!n) return std::move(n).error();
      switch (n->kind) {
        case Number::Kind::kUnsigned:
          found = "integer `" + std::to_string(n->u) + "`";
          break;
        case Number::Kind::kSigned:
          found = "integer `" + std::to_string(n->i) + "`";
          break;
        case Number::Kind::kFloat:
          found = "floating point `" + format_display_float(n->f) + "`";
          break;
      }
      break;
    }
    case Token::kString: {
      Result<std::string> s = read_string();
      if (!s) return std::move(s).error();
      // Strings are shown as a quoted excerpt.
      found = "string " + debug_quote(text_excerpt(*s));
      break;
    }
    case Token::kArray:
      found = "sequence";
      return peek_error("invalid type: sequence, expected " + std::string(expected));
    case Token::kObject:
      return peek_error("invalid type: map, expected " + std::string(expected));
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

Result<std::string> Reader::expect_string() {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  // The kind is checked first, so a wrong type produces invalid_type's "invalid type: ...,
  // expected a string" message instead of a syntax error.
  if (*token != Token::kString) return std::unexpected(invalid_type("a string"));
  return read_string();
}

Result<bool> Reader::expect_bool() {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  if (*token != Token::kBool) return std::unexpected(invalid_type("a boolean"));
  return read_bool();
}

// A kUnsigned value is checked only against max, and a kSigned value only against min. Any float
// is a type error, including "1.0" and "-0", which fails as "floating point `-0.0`".
Result<std::int64_t> Reader::expect_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  if (*token != Token::kNumber) return std::unexpected(invalid_type(name));
  Result<Number> n = read_number();
  if (!n) return std::unexpected(std::move(n).error());
  const std::string expected = ", expected " + std::string(name);
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(error("invalid value: integer `" + std::to_string(n->u) + "`" + expected));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::kSigned:
      if (n->i < min) return std::unexpected(error("invalid value: integer `" + std::to_string(n->i) + "`" + expected));
      return n->i;
    case Number::Kind::kFloat:
      break;
  }
  return std::unexpected(error("invalid type: floating point `" + format_display_float(n->f) + "`" + expected));
}

// Every kSigned value is negative and so is out of range. "-0" is read as the float -0.0 and fails
// as a type error rather than a value error.
Result<std::uint64_t> Reader::expect_unsigned(std::uint64_t max, std::string_view name) {
  Result<Token> token = peek();
  if (!token) return std::unexpected(std::move(token).error());
  if (*token != Token::kNumber) return std::unexpected(invalid_type(name));
  Result<Number> n = read_number();
  if (!n) return std::unexpected(std::move(n).error());
  const std::string expected = ", expected " + std::string(name);
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      if (n->u > max) return std::unexpected(error("invalid value: integer `" + std::to_string(n->u) + "`" + expected));
      return n->u;
    case Number::Kind::kSigned:
      return std::unexpected(error("invalid value: integer `" + std::to_string(n->i) + "`" + expected));
    case Number::Kind::kFloat:
      break;
  }
  return std::unexpected(error("invalid type: floating point `" + format_display_float(n->f) + "`" + expected));
}

// Reads one whole JSON text as a dynamic value through read_value.
Result<nlohmann::json> parse_value(std::string_view text) {
  return decode_whole<nlohmann::json>(text, [](Reader& r) { return r.read_value(); });
}

}  // namespace solvantrix::json
