#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace solvantrix::json {

// Builds compact JSON text (no white space between tokens). Separators are
// placed automatically: call key() before each object member's value.
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);
  void string(std::string_view value);
  // A dynamic value: object members in ascending order of their names.
  void value(const nlohmann::json& value);
  // Already-encoded JSON text, inserted as one value.
  void raw(std::string_view json_text);

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

// Compact JSON text of a dynamic value.
[[nodiscard]] std::string to_compact(const nlohmann::json& value);

// Appends a JSON string literal: quotation mark, reverse solidus and control
// characters escaped (\b \f \n \r \t, others as \u00XX), all else as is.
void append_quoted(std::string& out, std::string_view text);

// The debug form of a text in messages: between double quotes, with quotes,
// backslashes and control characters escaped by a backslash
// ("\n", "\t", "\r", "\0", "\u{1b}").
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace solvantrix::json
