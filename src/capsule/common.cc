/*
 * Converts between the domain service's tags and capsule tags, and parses and prints hook version
 * text. It also encodes and decodes the CBOR records for tags, span tags, cells and columns. Each
 * record is an array with a fixed number of elements in field order, and each encoder writes
 * exactly the layout its decoder reads. Decoders first try take_shortcut. When that does not take,
 * they read the record field by field with decode_record and the typed field decoders, whose
 * failures are passed through unchanged.
 */
#include "capsule/common.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "capsule/cbor_record.h"
#include "capsule/cbor_shortcut.h"

namespace solvantrix::capsule {
namespace {

using api::models::TagTypeField;

// A piece of a version text as a signed 32-bit integer: an optional sign and
// at least one ASCII digit, nothing else.
std::optional<std::int32_t> parse_piece(std::string_view piece) {
  // The sign is stripped only for checking, so from_chars never sees text like "+-1", spaces or a
  // bare sign. Examples: "-07" gives -7, "+5" gives 5, and "+" fails because no digits remain.
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  if (piece.front() == '+') piece.remove_prefix(1);
  // from_chars reports an error for values outside 32 bits, such as "3000000000", and the function
  // then gives nullopt.
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Reads an array of exactly three signed 32-bit integers, in text order, as CapsuleTag records
// store the version. Both texts passed to decode_fixed read "a tuple of size 3".
CborResult<HookVersion> decode_hook_version(CborReader& reader, const ItemHead& head) {
  auto numbers =
      decode_fixed(reader, head, "a tuple of size 3", "a tuple of size 3", &decode_i32, &decode_i32, &decode_i32);
  if (!numbers) return std::unexpected(std::move(numbers).error());
  auto [major, minor, patch] = *numbers;
  return HookVersion{major, minor, patch};
}

}  // namespace

// The switch maps by name. The trailing return is reached only for a value outside the named
// enumerators, which falls back to Str.
TagType to_tag_type(TagTypeField field) {
  switch (field) {
    case TagTypeField::String:
      return TagType::Str;
    case TagTypeField::Number:
      return TagType::Number;
    case TagTypeField::Boolean:
      return TagType::Boolean;
    case TagTypeField::Date:
      return TagType::Date;
    case TagTypeField::Unary:
      return TagType::Unary;
  }
  return TagType::Str;
}

// The same holds here: a value outside the named enumerators falls back to String.
TagTypeField to_tag_type_field(TagType type) {
  switch (type) {
    case TagType::Unary:
      return TagTypeField::Unary;
    case TagType::Str:
      return TagTypeField::String;
    case TagType::Number:
      return TagTypeField::Number;
    case TagType::Boolean:
      return TagTypeField::Boolean;
    case TagType::Date:
      return TagTypeField::Date;
  }
  return TagTypeField::String;
}

std::expected<HookVersion, std::string> convert_to_tuple(std::string input) {
  std::vector<std::string_view> pieces;
  std::string_view rest = input;
  while (true) {
    const std::size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces.size() != 3) return std::unexpected(std::string("Input string does not contain exactly three parts"));
  HookVersion version{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::int32_t> value = parse_piece(pieces[i]);
    if (!value) return std::unexpected(std::string("Failed to parse one or more parts into an integer"));
    version[i] = *value;
  }
  return version;
}

// Negative numbers print with a minus sign, which parse_piece accepts, so the text reads back to
// the same version.
std::string hook_version_text(const HookVersion& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

// A missing hook version is checked before parsing. Errors from convert_to_tuple are returned with
// their text unchanged.
std::expected<CapsuleTag, std::string> CapsuleTag::from_tag(const api::models::Tag& tag) {
  if (!tag.hook_version) return std::unexpected("tag " + tag.name + " has no hook version");
  std::expected<HookVersion, std::string> version = convert_to_tuple(*tag.hook_version);
  if (!version) return std::unexpected(std::move(version).error());
  return CapsuleTag{tag.name, to_tag_type(tag.type), tag.value, tag.source, *version};
}

// The first tag that fails to convert discards everything converted so far. An inner with no tags
// gives an empty vector and succeeds.
std::expected<std::vector<SpanTag>, std::string> SpanTag::from_api_span_inner(
    const api::models::TagSetSpanTagsInner& inner) {
  std::vector<SpanTag> spans;
  spans.reserve(inner.tags.size());
  for (const api::models::Tag& tag : inner.tags) {
    std::expected<CapsuleTag, std::string> converted = CapsuleTag::from_tag(tag);
    if (!converted) return std::unexpected(std::move(converted).error());
    spans.push_back(
        SpanTag{std::move(*converted), static_cast<std::uint64_t>(inner.start), static_cast<std::uint64_t>(inner.end)});
  }
  return spans;
}

// Writes the capsule enum's own number, not the service's numbering.
void encode_tag_type(CborWriter& writer, TagType type) { writer.unsigned_integer(static_cast<std::uint8_t>(type)); }

// decode_u8 rejects anything that is not an unsigned integer up to 255. Date (4) is the highest
// stored value, so for example 5 fails with "invalid value: 5, expected one of: 0, 1, 2, 3, 4".
CborResult<TagType> decode_tag_type(CborReader& reader, const ItemHead& head) {
  CborResult<std::uint8_t> value = decode_u8(reader, head);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value > static_cast<std::uint8_t>(TagType::Date)) {
    return std::unexpected(
        reader.error("invalid value: " + std::to_string(*value) + ", expected one of: 0, 1, 2, 3, 4"));
  }
  return static_cast<TagType>(*value);
}

// The record is five elements: name, type, value, source, and the version as a nested array of
// signed integers. cbor_decode reads them in this order.
void CapsuleTag::cbor_encode(CborWriter& writer) const {
  writer.array_header(5);
  writer.text_string(name);
  encode_tag_type(writer, tag_type);
  writer.text_string(value);
  writer.text_string(source);
  writer.array_header(hook_version.size());
  for (std::int32_t number : hook_version) writer.signed_integer(number);
}

CborResult<CapsuleTag> CapsuleTag::cbor_decode(CborReader& reader, const ItemHead& head) {
  // When the shortcut takes, tag holds its fields. Otherwise decode_record reads the same five
  // fields with the typed decoders.
  if (CapsuleTag tag; take_shortcut(reader, head, 5, 1, [&](Shortcut& cut) { return cut.tag_fields(tag); })) {
    return tag;
  }
  auto fields =
      decode_record(reader, head, &decode_text, &decode_tag_type, &decode_text, &decode_text, &decode_hook_version);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [name, tag_type, value, source, hook_version] = *fields;
  return CapsuleTag{std::move(name), tag_type, std::move(value), std::move(source), hook_version};
}

// The record is three elements: the nested tag record, then start and end as unsigned integers.
void SpanTag::cbor_encode(CborWriter& writer) const {
  writer.array_header(3);
  tag.cbor_encode(writer);
  writer.unsigned_integer(start);
  writer.unsigned_integer(end);
}

CborResult<SpanTag> SpanTag::cbor_decode(CborReader& reader, const ItemHead& head) {
  if (SpanTag span; take_shortcut(reader, head, 3, kSpanTagNesting,
                                  [&](Shortcut& cut) { return cut.span_tag_fields(span.tag, span.start, span.end); })) {
    return span;
  }
  auto fields = decode_record(reader, head, &decode_as<CapsuleTag>, &decode_u64, &decode_u64);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [tag, start, end] = *fields;
  return SpanTag{std::move(tag), start, end};
}

// The record is two elements: the cell bytes as one byte string, then the list of span-tag
// records.
void DataElement::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  writer.byte_string(data);
  encode_list(writer, tags);
}

CborResult<DataElement> DataElement::cbor_decode(CborReader& reader, const ItemHead& head) {
  DataElement cell;
  const bool taken = take_shortcut(reader, head, 2, kCellNesting, [&](Shortcut& cut) {
    std::uint64_t count = 0;
    if (!cut.bytes(cell.data.own(), kShortcutCell) || !cut.head(MajorType::kArray, count)) return false;
    // Each span tag takes more than a byte: a count beyond the bytes at
    // hand cannot be met, and allocates nothing.
    if (count > cut.left()) return false;
    std::vector<SpanTag>& tags = cell.tags.own();
    // count is bounded by the bytes left, so this resize cannot be driven past what the input
    // could hold.
    tags.resize(static_cast<std::size_t>(count));
    for (SpanTag& span : tags) {
      // Each entry must be a three-element array followed by the span tag's fields, or the whole
      // shortcut gives up.
      if (!cut.array(3) || !cut.span_tag_fields(span.tag, span.start, span.end)) return false;
    }
    return true;
  });
  if (taken) return cell;
  auto fields = decode_record(reader, head, &decode_byte_buffer, &decode_list_of<SpanTag>);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [data, tags] = *fields;
  return DataElement{std::move(data), std::move(tags)};
}

// The record is three elements: name, the list of tag records, and the skip flag as a CBOR
// boolean.
void Column::cbor_encode(CborWriter& writer) const {
  writer.array_header(3);
  writer.text_string(name);
  encode_list(writer, tags);
  writer.boolean(skip_classification);
}

CborResult<Column> Column::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &decode_text, &decode_list_of<CapsuleTag>, &decode_bool);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [name, tags, skip_classification] = *fields;
  return Column{std::move(name), std::move(tags), skip_classification};
}

}  // namespace solvantrix::capsule
