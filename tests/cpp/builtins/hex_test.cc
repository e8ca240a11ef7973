/*
 * Checks hex.encode and hex.decode with tables of argument JSON texts and expected outcomes.
 * Encoding writes two lower-case digits per UTF-8 byte. Decoding accepts either case and first
 * checks that the byte count is even, then each character, then that the decoded bytes form valid
 * UTF-8; the adapter then turns the result into a JSON string. A round trip and the adapter's
 * refusal of non-strings close the file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

using testing::expect_cases;
using Case = testing::OneArgumentCase;

TEST(HexEncode, LowerCaseDigitsOfTheUtf8Bytes) {
  // Input is taken as UTF-8 bytes: the surrogate-pair escape becomes the four bytes of one
  // character, and the string "1" is its single byte 31.
  expect_cases("hex.encode", {
                              {R"("")", R"("")"},
                              {R"("J")", R"("4a")"},
                              {R"("JJ")", R"("4a4a")"},
                              {R"("é")", R"("c3a9")"},
                              {R"("\u0000\u007f")", R"("007f")"},
                              {R"("\ud83d\ude00")", R"("f09f9880")"},
                              {R"("1")", R"("31")"},
                          });
}

TEST(HexDecode, AcceptedDigits) {
  // Upper- and lower-case digits decode alike, and control characters come back escaped in the
  // JSON string.
  expect_cases("hex.decode", {
                              {R"("")", R"("")"},
                              {R"("4A4a")", R"("JJ")"},
                              {R"("4a")", R"("J")"},
                              {R"("c3A9")", R"("é")"},
                              {R"("f09f9880")", R"("😀")"},
                              // U+0000 is valid text; the adapter escapes it.
                              {R"("00")", R"("\u0000")"},
                              {R"("0a09")", R"("\n\t")"},
                          });
}

TEST(HexDecode, RefusedDigits) {
  // Positions are byte offsets into the UTF-8 argument. " 4" has an even byte count, so its space
  // is reported, while " 41" fails the count check first.
  expect_cases("hex.decode",
            {
                {R"("1")", "error: Odd number of digits"},
                // Counted in bytes and checked before any digit: é is two.
                {R"("é1")", "error: Odd number of digits"},
                {R"("41 42")", "error: Odd number of digits"},
                {R"(" 41")", "error: Odd number of digits"},
                {R"(" 4")", "error: Invalid character ' ' at position 0"},
                {R"("0x41")", "error: Invalid character 'x' at position 1"},
                {R"("gg")", "error: Invalid character 'g' at position 0"},
                {R"("4g")", "error: Invalid character 'g' at position 1"},
                {R"("4\"")", "error: Invalid character '\"' at position 1"},
                // A character outside ASCII is named by its first byte's value.
                {R"("éé")", "error: Invalid character 'Ã' at position 0"},
                {R"("00éé")", "error: Invalid character 'Ã' at position 2"},
                {R"("0😀")", "error: Odd number of digits"},
                {R"("0😀0")", "error: Invalid character 'ð' at position 1"},
                {R"("00😀")", "error: Invalid character 'ð' at position 2"},
                // Control characters and quotes are escaped in the literal.
                {R"("\t1")", R"(error: Invalid character '\t' at position 0)"},
                {R"("1\n")", R"(error: Invalid character '\n' at position 1)"},
                {R"("\r1")", R"(error: Invalid character '\r' at position 0)"},
                {R"("\u00001")", R"(error: Invalid character '\0' at position 0)"},
                {R"("\u001b1")", R"(error: Invalid character '\u{1b}' at position 0)"},
                {R"("\u00011")", R"(error: Invalid character '\u{1}' at position 0)"},
                {R"("\u007f1")", R"(error: Invalid character '\u{7f}' at position 0)"},
                {R"("'1")", R"(error: Invalid character '\'' at position 0)"},
                {R"("\\1")", R"(error: Invalid character '\\' at position 0)"},
            });
}

TEST(HexDecode, DecodedBytesMustBeUtf8) {
  // Messages give the start index of the bad sequence and how many of its bytes were valid, so e2
  // 82 28 gives 2 because its third byte breaks it. Input that ends mid-sequence is reported as
  // incomplete. Overlong forms, encoded surrogates and code points above U+10FFFF fail at their
  // first byte.
  expect_cases("hex.decode",
            {
                {R"("ff")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("80")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("41c3")", "error: incomplete utf-8 byte sequence from index 1"},
                {R"("c341")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("e28228")", "error: invalid utf-8 sequence of 2 bytes from index 0"},
                {R"("e282")", "error: incomplete utf-8 byte sequence from index 0"},
                {R"("eda080")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("e08080")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("c0af")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("f09f98")", "error: incomplete utf-8 byte sequence from index 0"},
                {R"("f09f9828")", "error: invalid utf-8 sequence of 3 bytes from index 0"},
                {R"("f09f2828")", "error: invalid utf-8 sequence of 2 bytes from index 0"},
                {R"("f08f8080")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("f4908080")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("f5808080")", "error: invalid utf-8 sequence of 1 bytes from index 0"},
                {R"("4142f0")", "error: incomplete utf-8 byte sequence from index 2"},
            });
}

TEST(HexDecode, RoundTripGivesTheLowerCaseForm) {
  // Mixed-case digits, including a three-byte character and U+0000, must decode and encode back.
  for (const std::string digits : {"", "4A4a", "C3A9e282AC", "00", "F09F9880"}) {
    Result<std::string> decoded = call_builtin("hex.decode", {"\"" + digits + "\""});
    ASSERT_TRUE(decoded) << digits << ": " << decoded.error().full_text();
    // The decoded JSON text is passed straight back as the encoder's argument.
    Result<std::string> encoded = call_builtin("hex.encode", {*decoded});
    ASSERT_TRUE(encoded) << digits;
    // The expected output is the input digits, lower-cased byte by byte.
    std::string lower = digits;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*encoded, "\"" + lower + "\"");
  }
}

// Each builtin takes one string; other JSON kinds fail in conversion, before any digit is read.
TEST(HexBuiltins, AdapterRefusesNonStrings) {
  for (const std::string_view name : {"hex.encode", "hex.decode"}) {
    expect_cases(name, {
                        {"1", "error: failed to convert first argument"},
                        {"null", "error: failed to convert first argument"},
                        {R"(["41"])", "error: failed to convert first argument"},
                    });
    // With no argument, the count check fails before any conversion.
    EXPECT_EQ(outcome(call_builtin(name, {})), "error: invalid arguments");
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
