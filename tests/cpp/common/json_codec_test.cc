/*
 * Tests the JSON layer. It decodes the reflected Sample record from objects or positional arrays
 * and checks the error text for each kind of bad input. It also covers encoding in field order,
 * the reader's nesting limit and number kinds, float formatting, compact writing and debug
 * quoting. Sample's fields come from json_fields and Color's names from the JsonEnum
 * specialization, which from_text and to_text both use. Failure texts are compared by prefix and
 * must carry a position.
 */
#include "common/json_codec.h"

#include <gtest/gtest.h>

#include "common/json_number.h"

namespace solvantrix::json {
namespace {

enum class Color { Red, Green, Blue };

// The four fields are a string, a 32-bit integer, an optional and an enum array. The order of
// json_fields fixes both the encoded field order and the element order of the positional array
// form.
struct Sample {
  std::string name;
  std::int32_t count = 0;
  std::optional<std::string> note;
  std::vector<Color> colors;

  static constexpr std::string_view kJsonName = "Sample";
  static constexpr auto json_fields() {
    return std::array{json_field<&Sample::name>("name"), json_field<&Sample::count>("count"),
                      json_field<&Sample::note>("note"), json_field<&Sample::colors>("colors")};
  }
};

}  // namespace

// texts is indexed by enumerator value, so Red maps to "red"; the unknown-variant message lists
// these texts in the same order.
template <>
struct JsonEnum<Color> {
  static constexpr std::array<std::string_view, 3> texts{"red", "green", "blue"};
};

namespace {

// Returns "ok" or the full error text, so a test can compare its prefix and look for the position.
std::string failure(std::string_view text) {
  Result<Sample> r = from_text<Sample>(text);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonRecord, DecodesObjectsArraysAndNullOptionals) {
  // Field order is free, a null optional reads as absent, unknown fields are skipped however
  // deeply nested, and the array form is positional. A one-key object such as {"red":null} is also
  // taken as the Red variant.
  const std::vector<std::string_view> accepted = {
      R"({"name":"a","count":1,"colors":["red"]})",
      R"({"colors":[{"red":null}],"count":1,"name":"a","note":null})",
      R"( {"name":"a","count":1,"colors":["red"],"extra":{"x":[1,{"y":2}]}} )",
      R"(["a",1,null,["red"]])",
  };
  for (std::string_view text : accepted) {
    Result<Sample> r = from_text<Sample>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->count, 1);
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->colors, std::vector<Color>{Color::Red});
  }
}

TEST(JsonRecord, FailureTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"name":"a","name":"b","count":1,"colors":[]})", "duplicate field `name` at line 1 column 19"},
      {R"({"note":null,"note":"x","name":"a","count":1,"colors":[]})", "duplicate field `note`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":2147483648,"colors":[]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"a","count":1.0,"colors":[]})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"name":"a","count":-0,"colors":[]})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"name":"a","count":1,"colors":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","count":1,"colors":["Red"]})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"name":"a","count":1,"colors":[4]})", "expected value"},
      {R"({"name":"a","count":1,"colors":[null]})", "expected value"},
      {R"({"name":7,"count":1,"colors":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"name":true,"count":1,"colors":[]})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","count":"1","colors":[]})", "invalid type: string \"1\", expected i32"},
      {R"(["a",1,null])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["a",1,null,[],5])", "trailing characters"},
      {R"({"name":"a","count":1,"colors":[],"extra":1e999,"count":2})", "duplicate field `count`"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"({"name":"a","count":1,"colors":[]} x)", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = failure(text);
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text << " gave " << got;
    // Every failure, whatever its kind, must name where in the text it occurred.
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

TEST(JsonRecord, EncodesInDeclaredOrderWithoutAbsentOptionals) {
  // The absent note is left out entirely rather than written as null; the quote and newline in
  // name are escaped.
  Sample s{"q\"\n", -5, std::nullopt, {Color::Blue, Color::Green}};
  EXPECT_EQ(to_text(s), R"({"name":"q\"\n","count":-5,"colors":["blue","green"]})");
  s.note = "n";
  EXPECT_EQ(to_text(s), R"({"name":"q\"\n","count":-5,"note":"n","colors":["blue","green"]})");
}

TEST(JsonReader, NestingLimit) {
  // 127 nested arrays parse, while 128 fail with the recursion message.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_value(nested(127)));
  Result<nlohmann::json> deep = parse_value(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // 1e400 overflows a double and fails the whole parse, but 1e-400 underflows to 0.0 and is
  // accepted.
  Result<nlohmann::json> v = parse_value(R"([1,-1,1.0,-0,18446744073709551616,1e400])");
  ASSERT_FALSE(v);  // 1e400 is out of range
  v = parse_value(R"([1,-1,1.0,-0,18446744073709551616,1e-400])");
  // 2^64 does not fit an unsigned 64-bit integer, so it becomes a float; -0 is a float so that its
  // sign survives.
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE(std::signbit((*v)[3].get<double>()));
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_EQ((*v)[5].get<double>(), 0.0);
}

TEST(JsonReader, StringsAndSyntaxErrors) {
  // The surrogate pair joins into one four-byte UTF-8 character, and the escaped slash becomes a
  // plain '/'.
  Result<nlohmann::json> v = parse_value(R"("a\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "a\xc3\xa9\xf0\x9f\x98\x80/");
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xff\"", "invalid unicode code point"},
      {R"("\x")", "invalid escape"},
      {"[1,]", "trailing comma"},
      {"{\"a\" 1}", "expected `:`"},
      {"{1:1}", "key must be a string"},
      {"01", "invalid number"},
      {"[1\n,2 x", "expected `,` or `]` at line 2 column 4"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
  };
  for (const auto& [text, expected] : cases) {
    Result<nlohmann::json> r = parse_value(text);
    ASSERT_FALSE(r) << text;
    const std::string got = r.error().to_string();
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text << " gave " << got;
  }
}

TEST(JsonNumber, JsonAndDisplayForms) {
  // The JSON form switches to an exponent at 1e16 and at 1e-6, while 1e15 and 0.00001 stay plain.
  // In every listed case the display form is written without an exponent and always keeps a
  // fraction.
  const std::vector<std::tuple<double, std::string_view, std::string_view>> cases = {
      {1.0, "1.0", "1.0"},
      {1.5, "1.5", "1.5"},
      {-0.0, "-0.0", "-0.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {0.001, "0.001", "0.001"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {123456.789, "123456.789", "123456.789"},
      {1.2345e20, "1.2345e20", "123450000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [value, json_form, display_form] : cases) {
    EXPECT_EQ(format_json_float(value), json_form) << value;
    EXPECT_EQ(format_display_float(value), display_form) << value;
  }
}

TEST(JsonWriter, DynamicValuesSortedAndEscaped) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":[1,-2,2.5],"a":"\u0001\u007f\u00e9"})");
  EXPECT_EQ(to_compact(v), "{\"a\":\"\\u0001\x7f\xc3\xa9\",\"b\":[1,-2,2.5]}");
  EXPECT_EQ(debug_quote("a\"b\\c\n\x1b"), R"("a\"b\\c\n\u{1b}")");
  EXPECT_EQ(debug_quote("\xc2\x85\xc2\xa0\xc3\xa9"), "\"\\u{85}\xc2\xa0\xc3\xa9\"");
}

}  // namespace
}  // namespace solvantrix::json
