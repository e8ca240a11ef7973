#include "common/json_writer.h"

#include <charconv>

#include "common/json_number.h"

namespace solvantrix::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the run that follows the last escaped byte, or the whole text if nothing needed
  // escaping.
  out.append(text.substr(run_start));
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [](unsigned code) {
    std::string out = "\\u{";
    if (code >= 0x10) out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
    return out + "}";
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += escaped(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F are control characters too.
          out += escaped(static_cast<unsigned char>(text[++i]));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// A value right after `key()` gets no comma, because `key()` already placed it. A top-level value
// (empty stack) gets none either. Inside a container, every element except the first is preceded
// by a comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  first_.pop_back();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  first_.pop_back();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  // The member's comma is written here rather than before its value. `after_key_` then stops
  // `before_value` from adding a second one.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  // 24 bytes hold the 20 characters of the longest 64-bit value, "-9223372036854775808", so
  // `to_chars` cannot run out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
}

void Writer::floating(double value) {
  before_value();
  out_ += format_json_float(value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value is written as null, so the output stays valid JSON.
    case Type::discarded:
      null();
      return;
    case Type::boolean:
      boolean(value.get<bool>());
      return;
    case Type::number_integer:
      integer(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      floating(value.get<double>());
      return;
    case Type::string:
      string(value.get_ref<const std::string&>());
      return;
    case Type::binary:
      begin_array();
      // Binary data becomes an array of byte values, for example bytes 1 and 255 give [1,255].
      for (std::uint8_t b : value.get_binary()) unsigned_integer(b);
      end_array();
      return;
    case Type::array:
      begin_array();
      for (const nlohmann::json& element : value) this->value(element);
      end_array();
      return;
    case Type::object:
      begin_object();
      // Members are written in the order `items()` yields them, which is ascending by name for the
      // default object map.
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
  }
}

// The writer starts with an empty stack, so the value is written at top level with no leading
// comma.
std::string to_compact(const nlohmann::json& value) {
  Writer writer;
  writer.value(value);
  return writer.take();
}

}  // namespace solvantrix::json
