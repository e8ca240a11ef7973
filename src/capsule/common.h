#pragma once

// The vocabulary of a capsule in clear: tags, span tags, cells and columns,
// their CBOR records, and the conversions from the domain service's tags.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api/models/tag.h"
#include "api/models/tag_set_span_tags_inner.h"
#include "api/models/tag_type_field.h"
#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_writer.h"
#include "capsule/lendable_vector.h"

namespace solvantrix::capsule {

// How a tag's value is to be read; stored as its one-byte value. The
// numbering differs from the service's TagTypeField: convert by name.
enum class TagType : std::uint8_t { Unary = 0, Str = 1, Number = 2, Boolean = 3, Date = 4 };

// The two tag-type conversions, by name; total and inverse to each other.
[[nodiscard]] TagType to_tag_type(api::models::TagTypeField field);
[[nodiscard]] api::models::TagTypeField to_tag_type_field(TagType type);

// A hook version: its three numbers in the order the version text has them.
using HookVersion = std::array<std::int32_t, 3>;

// Splits a version text at every full stop into exactly three signed 32-bit
// decimal integers (optional sign, digits only, leading zeros allowed).
// Fails with "Input string does not contain exactly three parts" or "Failed
// to parse one or more parts into an integer".
[[nodiscard]] std::expected<HookVersion, std::string> convert_to_tuple(std::string input);
// The version text: the three numbers in decimal joined by full stops
// ("1.0.0"), which convert_to_tuple reads back.
[[nodiscard]] std::string hook_version_text(const HookVersion& version);

// One tag. Equal when all five fields are equal.
struct CapsuleTag {
  std::string name;
  TagType tag_type = TagType::Unary;
  std::string value;
  std::string source;
  HookVersion hook_version{};

  friend bool operator==(const CapsuleTag&, const CapsuleTag&) = default;

  // A service tag as a capsule tag. Fails with a text when the tag has no
  // hook version or when convert_to_tuple refuses it.
  [[nodiscard]] static std::expected<CapsuleTag, std::string> from_tag(const api::models::Tag& tag);

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<CapsuleTag> cbor_decode(CborReader& reader, const ItemHead& head);
};

// The identity under which tags are de-duplicated: name, source and hook
// version (value and type play no part). identity_less orders by it.
[[nodiscard]] inline bool same_identity(const CapsuleTag& a, const CapsuleTag& b) {
  return a.name == b.name && a.source == b.source && a.hook_version == b.hook_version;
}
[[nodiscard]] inline bool identity_less(const CapsuleTag& a, const CapsuleTag& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.source != b.source) return a.source < b.source;
  return a.hook_version < b.hook_version;
}

// A capsule tag on the bytes [start, end) of a cell. Offsets are not checked
// here; Capsule::create clamps them to the cell.
struct SpanTag {
  CapsuleTag tag;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const SpanTag&, const SpanTag&) = default;

  // One span tag per tag of `inner`, in order, each with inner's offsets
  // taken bit for bit (-1 becomes 2^64 - 1). Fails with the text of the
  // first tag that does not convert.
  [[nodiscard]] static std::expected<std::vector<SpanTag>, std::string> from_api_span_inner(
      const api::models::TagSetSpanTagsInner& inner);

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<SpanTag> cbor_decode(CborReader& reader, const ItemHead& head);
};

// A cell's bytes and its span tags, each owned or lent (lendable_vector.h).
using CellBytes = LendableVector<std::uint8_t>;
using SpanTagList = LendableVector<SpanTag>;

// One cell: its content (stored as a CBOR byte string) and its span tags.
// Decoded cells own both; a writer may lend them for the length of a write.
struct DataElement {
  CellBytes data;
  SpanTagList tags;

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<DataElement> cbor_decode(CborReader& reader, const ItemHead& head);
};

// One column definition.
struct Column {
  std::string name;
  std::vector<CapsuleTag> tags;
  bool skip_classification = false;

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<Column> cbor_decode(CborReader& reader, const ItemHead& head);
};

// The tag type as its stored value, and its decoder: an unsigned integer of
// 0 to 4.
void encode_tag_type(CborWriter& writer, TagType type);
[[nodiscard]] CborResult<TagType> decode_tag_type(CborReader& reader, const ItemHead& head);

}  // namespace solvantrix::capsule
