/*
 * Tests the capsule record types CapsuleTag, SpanTag, DataElement and Column. The checks cover the
 * exact bytes each type encodes to, round trips through decode_first, the other encodings the
 * decoders accept, and the decoders' failure messages. It also tests the conversions from the
 * service's Tag and TagSetSpanTagsInner models, the parsing and printing of hook versions
 * (convert_to_tuple and hook_version_text), tag equality, and the prefixes that
 * CapsuleError::display adds for each error kind.
 */
#include "capsule/common.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/models/tag.h"
#include "api/models/tag_set_span_tags_inner.h"
#include "api/models/tag_type_field.h"
#include "capsule/capsule_error.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using api::models::Tag;
using api::models::TagSetSpanTagsInner;
using api::models::TagTypeField;
using testing::decode_failure;
using testing::encode;
using testing::hex;
using testing::to_hex;

// A tag with a negative hook version part, so that the encoding checks cover a negative integer
// (-2 encodes as 21).
CapsuleTag pii_tag() { return CapsuleTag{"pii", TagType::Str, "email", "manual", {1, 0, -2}}; }

TEST(CapsuleRecords, EncodeToTheDocumentedBytes) {
  // A tag is a 5-element array of name, type, value, source and hook version; TagType::Str is
  // written as 1. A column is name, tag list and flag (F5 for true). A cell is data bytes followed
  // by span tags, each of which is tag, start and end.
  EXPECT_EQ(to_hex(encode(pii_tag())), "85 63 70 69 69 01 65 65 6D 61 69 6C 66 6D 61 6E 75 61 6C 83 01 00 21");
  EXPECT_EQ(to_hex(encode(Column{"email", {}, true})), "83 65 65 6D 61 69 6C 80 F5");
  const DataElement cell{{'h', 'e', 'l', 'l', 'o'},
                         {SpanTag{CapsuleTag{"pii", TagType::Unary, "", "h", {1, 2, 3}}, 0, 5}}};
  EXPECT_EQ(to_hex(encode(cell)), "82 45 68 65 6C 6C 6F 81 83 85 63 70 69 69 00 60 61 68 83 01 02 03 00 05");

  // The same bytes decode to the same values.
  CborResult<CapsuleTag> tag = decode_first<CapsuleTag>(encode(pii_tag()));
  ASSERT_TRUE(tag) << tag.error().to_string();
  EXPECT_EQ(*tag, pii_tag());
  CborResult<Column> column = decode_first<Column>(hex("83 65 65 6D 61 69 6C 80 F5"));
  ASSERT_TRUE(column) << column.error().to_string();
  EXPECT_EQ(column->name, "email");
  EXPECT_TRUE(column->tags.empty());
  EXPECT_TRUE(column->skip_classification);
  CborResult<DataElement> decoded_cell = decode_first<DataElement>(encode(cell));
  ASSERT_TRUE(decoded_cell) << decoded_cell.error().to_string();
  EXPECT_EQ(decoded_cell->data, cell.data);
  ASSERT_EQ(decoded_cell->tags.size(), 1U);
  EXPECT_EQ(decoded_cell->tags[0].tag, cell.tags[0].tag);
  EXPECT_EQ(decoded_cell->tags[0].start, 0U);
  EXPECT_EQ(decoded_cell->tags[0].end, 5U);
}

TEST(CapsuleRecords, RoundTripEveryField) {
  // This tag mixes non-ASCII UTF-8 in the name, an empty value and both int32 extremes, so every
  // field is tested at its edges.
  const CapsuleTag extreme{"n\xC3\xA4me",
                           TagType::Date,
                           "",
                           "s",
                           {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()}};
  CborResult<CapsuleTag> tag = decode_first<CapsuleTag>(encode(extreme));
  ASSERT_TRUE(tag) << tag.error().to_string();
  EXPECT_EQ(*tag, extreme);

  // An end of uint64 max tests the widest offset, and the 300-byte data needs a two-byte length
  // argument.
  const DataElement cell{Bytes(300, 0xAB),
                         {SpanTag{extreme, 0, std::numeric_limits<std::uint64_t>::max()}, SpanTag{pii_tag(), 7, 9}}};
  CborResult<DataElement> decoded_cell = decode_first<DataElement>(encode(cell));
  ASSERT_TRUE(decoded_cell) << decoded_cell.error().to_string();
  EXPECT_EQ(decoded_cell->data, cell.data);
  ASSERT_EQ(decoded_cell->tags.size(), 2U);
  EXPECT_EQ(decoded_cell->tags[0].tag, extreme);
  EXPECT_EQ(decoded_cell->tags[0].end, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decoded_cell->tags[1].start, 7U);
  EXPECT_EQ(decoded_cell->tags[1].end, 9U);

  const Column column{"c", {pii_tag(), extreme}, false};
  CborResult<Column> decoded_column = decode_first<Column>(encode(column));
  ASSERT_TRUE(decoded_column) << decoded_column.error().to_string();
  EXPECT_EQ(decoded_column->name, "c");
  EXPECT_EQ(decoded_column->tags, column.tags);
  EXPECT_FALSE(decoded_column->skip_classification);
}

TEST(CapsuleRecords, DecoderAcceptsVariantForms) {
  // In the first input, 7F 62 70 69 61 69 FF is "pi" followed by "i", and 43 01 00 02 gives the
  // version 1.0.2. In the second, C2 41 04 is type 4 as a big number.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // tagged record, indefinite array and text, hook version as a byte string
      {"C6 9F 7F 62 70 69 61 69 FF 01 65 65 6D 61 69 6C 66 6D 61 6E 75 61 6C 43 01 00 02 FF", "pii/1/1.0.2"},
      // type as a big number, hook version as an indefinite array
      {"85 63 70 69 69 C2 41 04 60 60 9F 01 02 03 FF", "pii/4/1.2.3"},
  };
  for (const auto& [input, expected] : cases) {
    CborResult<CapsuleTag> tag = decode_first<CapsuleTag>(hex(input));
    ASSERT_TRUE(tag) << input << ": " << tag.error().to_string();
    const std::string summary = tag->name + "/" + std::to_string(static_cast<int>(tag->tag_type)) + "/" +
                                std::to_string(tag->hook_version[0]) + "." + std::to_string(tag->hook_version[1]) +
                                "." + std::to_string(tag->hook_version[2]);
    EXPECT_EQ(summary, expected) << input;
  }
  // A cell whose data is an array of integers and whose tag list is an
  // empty byte string; a column whose tag list is an empty byte string.
  CborResult<DataElement> cell = decode_first<DataElement>(hex("82 83 01 02 03 40"));
  ASSERT_TRUE(cell) << cell.error().to_string();
  EXPECT_EQ(cell->data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(cell->tags.empty());
  CborResult<Column> column = decode_first<Column>(hex("83 61 63 40 F4"));
  ASSERT_TRUE(column) << column.error().to_string();
  EXPECT_TRUE(column->tags.empty());
  // Bytes after the item are not looked at.
  EXPECT_EQ(decode_failure<Column>(hex("83 61 63 80 F4 FF FF")), "ok");
}

TEST(CapsuleRecords, CellsDecodeAlikeInTheirCommonAndOtherEncodings) {
  // The common encoding takes a shortcut, the others the general road; both
  // must give the same cell.
  const DataElement expected{{'h', 'i'}, {SpanTag{CapsuleTag{"pii", TagType::Unary, "", "h", {1, -2, 3}}, 0, 5}}};
  // The second encoding pads each head: 18 00 is 0, 38 01 is -2, 19 00 00 is 0 and 1A 00 00 00 05
  // is 5. The fourth gives the data as 18 68 18 69 ("hi") and the offsets as the big numbers C2 40
  // (0) and C2 41 05 (5).
  const std::vector<std::string_view> encodings = {
      "82 42 68 69 81 83 85 63 70 69 69 00 60 61 68 83 01 21 03 00 05",
      // integers and lengths not in their shortest form
      "82 42 68 69 81 83 85 63 70 69 69 18 00 60 61 68 83 01 38 01 03 19 00 00 1A 00 00 00 05",
      // a tag in front of the span tag, an indefinite tag list
      "82 42 68 69 9F C6 83 85 63 70 69 69 00 60 61 68 83 01 21 03 00 05 FF",
      // the data as an array of integers, the offsets as big numbers
      "82 82 18 68 18 69 81 83 85 63 70 69 69 00 60 61 68 83 01 21 03 C2 40 C2 41 05",
  };
  for (std::string_view input : encodings) {
    CborResult<DataElement> cell = decode_first<DataElement>(hex(input));
    ASSERT_TRUE(cell) << input << ": " << cell.error().to_string();
    EXPECT_EQ(cell->data, expected.data) << input;
    ASSERT_EQ(cell->tags.size(), 1U) << input;
    EXPECT_EQ(cell->tags[0].tag, expected.tags[0].tag) << input;
    EXPECT_EQ(cell->tags[0].start, 0U) << input;
    EXPECT_EQ(cell->tags[0].end, 5U) << input;
  }
  // Non-ASCII texts are checked on the general road, which refuses what is
  // not UTF-8 and keeps what is.
  EXPECT_TRUE(decode_failure<DataElement>(hex("82 40 81 83 85 62 C3 A4 00 60 60 83 00 00 00 00 00")) == "ok");
  EXPECT_TRUE(decode_failure<DataElement>(hex("82 40 81 83 85 62 C3 28 00 60 60 83 00 00 00 00 00"))
                  .starts_with("invalid UTF-8 in text string"));
}

TEST(CapsuleRecords, DecoderFailureMessages) {
  struct Case {
    std::string_view input;
    std::string (*decode)(BytesView);
    std::string_view message;
  };
  // Each decode_failure instantiation gives a plain function pointer that returns "ok" or the
  // failure text.
  auto tag = &decode_failure<CapsuleTag>;
  auto span = &decode_failure<SpanTag>;
  auto cell = &decode_failure<DataElement>;
  auto column = &decode_failure<Column>;
  // 43 61 62 63 shows that a byte string is read as a sequence of integers, so the column's name
  // fails on the integer 97. In the same way, 41 01 offers the integer 1 where a tag is expected.
  // Tag types 5 and 255 lie outside 0 to 4, and C3 48 80... stands for -1 - 2^63, which is below
  // int64.
  const std::vector<Case> cases = {
      {"A0", tag, "invalid type: map, expected array"},
      {"82 61 61 01", tag, "invalid length 2, expected tuple struct Inner with 5 elements"},
      {"86 61 61 01 60 60 83 01 02 03 00", tag, "invalid length 6, expected tuple struct Inner with 5 elements"},
      {"81 85 60 00 60 60 83 00 00 00", span, "invalid length 1, expected tuple struct Inner with 3 elements"},
      {"80", cell, "invalid length 0, expected tuple struct Inner with 2 elements"},
      {"82 61 61 80", column, "invalid length 2, expected tuple struct Inner with 3 elements"},
      {"43 61 62 63", column, "invalid type: integer `97`, expected string"},
      {"83 61 63 41 01 F5", column, "invalid type: integer `1`, expected tuple struct Inner"},
      {"85 63 70 69 69 01 60 60 82 01 02", tag, "invalid length 2, expected a tuple of size 3"},
      {"85 63 70 69 69 01 60 60 84 01 02 03 04", tag, "invalid length 4, expected a tuple of size 3"},
      {"85 07 01 60 60 83 01 02 03", tag, "invalid type: integer `7`, expected string"},
      {"82 61 61 80", cell, "invalid type: string, expected byte buffer"},
      {"82 40 81 83 85 60 00 60 60 83 00 00 00 20 00", cell, "unexpected negative integer"},
      {"83 85 60 00 60 60 83 00 00 00 C2 49 01 00 00 00 00 00 00 00 00 00", span, "integer too large"},
      {"85 60 20 60 60 83 00 00 00", tag, "unexpected negative integer"},
      {"85 60 C2 49 01 00 00 00 00 00 00 00 00 60 60 83 00 00 00", tag, "integer too large"},
      {"85 60 00 60 60 83 00 00 C3 48 80 00 00 00 00 00 00 00", tag, "integer too large"},
      {"85 60 00 60 60 83 00 00 1B 80 00 00 00 00 00 00 00", tag, "integer too large"},
      {"85 60 61 61 60 60 83 00 00 00", tag, "invalid type: string, expected integer"},
      {"85 60 00 60 60 83 00 00 1A 80 00 00 00", tag, "invalid value: integer `2147483648`, expected i32"},
      {"83 61 63 80 01", column, "expected bool"},
      {"85 60 19 01 2C 60 60 83 00 00 00", tag, "invalid value: integer `300`, expected u8"},
      {"85 60 05 60 60 83 00 00 00", tag, "invalid value: 5, expected one of: 0, 1, 2, 3, 4"},
      {"85 60 18 FF 60 60 83 00 00 00", tag, "invalid value: 255, expected one of: 0, 1, 2, 3, 4"},
      // a tag count far beyond the input allocates nothing
      {"82 40 9B 00 00 00 00 FF FF FF FF", cell, "declared length 4294967295 does not fit in the 0 bytes that remain"},
      {"82 40 82 83 85 60 00 60 60 83 00 00 00 00 00", cell, "unexpected end of input"},
  };
  // Only the start of each message is compared, so anything appended after it, such as an offset,
  // is not checked.
  for (const Case& c : cases) {
    const std::string failure = c.decode(hex(c.input));
    EXPECT_TRUE(failure.starts_with(c.message))
        << c.input << "\n  got:      " << failure << "\n  expected: " << c.message;
  }
  // Type 4, the highest accepted value, decodes as Date.
  CborResult<CapsuleTag> date = decode_first<CapsuleTag>(hex("85 60 04 60 60 83 00 00 00"));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->tag_type, TagType::Date);
}

TEST(TagConversions, TagTypesConvertByName) {
  const std::vector<std::pair<TagTypeField, TagType>> pairs = {
      {TagTypeField::String, TagType::Str},      {TagTypeField::Number, TagType::Number},
      {TagTypeField::Boolean, TagType::Boolean}, {TagTypeField::Date, TagType::Date},
      {TagTypeField::Unary, TagType::Unary},
  };
  for (const auto& [field, type] : pairs) {
    EXPECT_EQ(to_tag_type(field), type);
    EXPECT_EQ(to_tag_type_field(type), field);
  }
  // Unary is 0 and Str is 1, the numbers seen in the encoded bytes above.
  EXPECT_EQ(static_cast<int>(to_tag_type(TagTypeField::Unary)), 0);
  EXPECT_EQ(static_cast<int>(to_tag_type(TagTypeField::String)), 1);
}

TEST(TagConversions, ConvertToTuple) {
  // A sign and leading zeros are accepted, so "+1.-2.007" gives {1, -2, 7}. The int32 extremes
  // still parse.
  const std::vector<std::pair<std::string, HookVersion>> accepted = {
      {"1.2.3", {1, 2, 3}},
      {"+1.-2.007", {1, -2, 7}},
      {"-2147483648.0.2147483647",
       {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()}},
  };
  for (const auto& [input, expected] : accepted) {
    auto version = convert_to_tuple(input);
    ASSERT_TRUE(version) << input << ": " << version.error();
    EXPECT_EQ(*version, expected) << input;
    // The text of a version reads back as that version.
    EXPECT_EQ(convert_to_tuple(hook_version_text(expected)), expected) << input;
  }
  // Printing drops the plus sign and the leading zeros, and the result still reads back as the
  // same version.
  EXPECT_EQ(hook_version_text({1, -2, 7}), "1.-2.7");
  const std::string three_parts = "Input string does not contain exactly three parts";
  const std::string not_integer = "Failed to parse one or more parts into an integer";
  // The input is split on every dot, so "1.2.3." has four parts. An empty part, whitespace, a bare
  // sign, a hex prefix or a value outside int32 each fail as a parse error.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", three_parts},        {"1.2", three_parts},     {"1.2.3.4", three_parts},
      {"1.2.3.", three_parts},  {"1..3", not_integer},    {"1.2.x", not_integer},
      {" 1.2.3", not_integer},  {"1. 2.3", not_integer},  {"2147483648.0.0", not_integer},
      {"1.2.-", not_integer},   {"+.1.2", not_integer},   {"1.2.3 ", not_integer},
      {"1.2.+-3", not_integer}, {"1.2.0x3", not_integer}, {"99999999999999999999.0.0", not_integer},
  };
  for (const auto& [input, expected] : refused) {
    auto version = convert_to_tuple(input);
    ASSERT_FALSE(version) << input;
    EXPECT_EQ(version.error(), expected) << input;
  }
}

TEST(TagConversions, FromServiceTags) {
  // The Tag's fields map to name, value, type, source and hook version. A missing version or one
  // that fails to parse makes the conversion fail, and a parse failure gives the parser's own
  // message.
  auto converted = CapsuleTag::from_tag(Tag{"pii", "x", TagTypeField::String, "hook", "1.2.3"});
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(*converted, (CapsuleTag{"pii", TagType::Str, "x", "hook", {1, 2, 3}}));

  auto unary = CapsuleTag::from_tag(Tag{"u", "", TagTypeField::Unary, "s", "0.0.0"});
  ASSERT_TRUE(unary);
  EXPECT_EQ(unary->tag_type, TagType::Unary);

  auto no_version = CapsuleTag::from_tag(Tag{"pii", "x", TagTypeField::String, "hook", std::nullopt});
  ASSERT_FALSE(no_version);
  EXPECT_FALSE(no_version.error().empty());

  auto bad_version = CapsuleTag::from_tag(Tag{"pii", "x", TagTypeField::String, "hook", "1.2"});
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error(), "Input string does not contain exactly three parts");
}

TEST(TagConversions, FromApiSpanInner) {
  const TagSetSpanTagsInner inner{
      4,
      9,
      {Tag{"a", "1", TagTypeField::Number, "h", "1.0.0"}, Tag{"b", "", TagTypeField::Unary, "h", "1.0.0"},
       Tag{"c", "2024-01-01", TagTypeField::Date, "h", "2.0.1"}}};
  // Each tag in the list becomes its own SpanTag with the shared start and end.
  auto spans = SpanTag::from_api_span_inner(inner);
  ASSERT_TRUE(spans) << spans.error();
  ASSERT_EQ(spans->size(), 3U);
  const std::array<std::string, 3> names = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*spans)[i].tag.name, names[i]);
    EXPECT_EQ((*spans)[i].start, 4U);
    EXPECT_EQ((*spans)[i].end, 9U);
  }
  EXPECT_EQ((*spans)[2].tag.hook_version, (HookVersion{2, 0, 1}));

  auto negative =
      SpanTag::from_api_span_inner(TagSetSpanTagsInner{-1, 3, {Tag{"a", "", TagTypeField::Unary, "h", "1.0.0"}}});
  ASSERT_TRUE(negative);
  // A start of -1 comes out as uint64 max rather than an error.
  EXPECT_EQ((*negative)[0].start, std::numeric_limits<std::uint64_t>::max());

  auto empty = SpanTag::from_api_span_inner(TagSetSpanTagsInner{1, 2, {}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto failing = SpanTag::from_api_span_inner(TagSetSpanTagsInner{
      0, 1, {Tag{"a", "", TagTypeField::Unary, "h", "1.0.0"}, Tag{"b", "", TagTypeField::Unary, "h", "1.x.0"}}});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Failed to parse one or more parts into an integer");
}

TEST(CapsuleTagEquality, CoversEveryField) {
  const CapsuleTag base = pii_tag();
  EXPECT_EQ(base, pii_tag());
  // Each variant differs from base in exactly one field, so operator!= must look at every field.
  std::vector<CapsuleTag> variants(5, base);
  variants[0].name = "other";
  variants[1].tag_type = TagType::Number;
  variants[2].value = "other";
  variants[3].source = "other";
  variants[4].hook_version[2] = 7;
  for (const CapsuleTag& variant : variants)
    EXPECT_NE(variant, base) << variant.name << variant.value << variant.source;
}

TEST(CapsuleErrorDisplay, PrefixesEveryKind) {
  const std::vector<std::pair<CapsuleErrorKind, std::string_view>> kinds = {
      {CapsuleErrorKind::DEKNotFound, "DEK not found: "},
      {CapsuleErrorKind::DEKUnexpectedType, "DEK has an unexpected type: "},
      {CapsuleErrorKind::DEKWrongLength, "DEK has the wrong length: "},
      {CapsuleErrorKind::CBOREncodeFailed, "failed to encode CBOR: "},
      {CapsuleErrorKind::CBORDecodeFailed, "failed to decode CBOR: "},
      {CapsuleErrorKind::EncryptionFailure, "failed to encrypt data: "},
      {CapsuleErrorKind::DecryptionFailure, "failed to decrypt data: "},
      {CapsuleErrorKind::BadMagic, "bad magic value detected: "},
      {CapsuleErrorKind::UnsupportedVersion, "unsupported capsule version: "},
      {CapsuleErrorKind::CapsuleAlreadySealed, "capsule is already sealed: "},
      {CapsuleErrorKind::StreamWriteFailure, "failed to write to stream: "},
      {CapsuleErrorKind::StreamReadFailure, "failed to read from stream: "},
      {CapsuleErrorKind::HeaderReadError, "failed to read header: "},
      {CapsuleErrorKind::FileIOError, "failed file IO operation: "},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& [kind, prefix] = kinds[i];
    // The kinds are numbered 0 to 13 in this order. display gives the prefix followed by the
    // message, and an empty message leaves just the prefix.
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ((CapsuleError{kind, ""}.display()), prefix);
    EXPECT_EQ((CapsuleError{kind, "x"}.display()), std::string(prefix) + "x");
  }
  EXPECT_EQ((CapsuleError{CapsuleErrorKind::BadMagic, "invalid magic"}.display()),
            "bad magic value detected: invalid magic");
}

}  // namespace
}  // namespace solvantrix::capsule
