/*
 * Converts domain and capsule ids between their text form and the packed bytes stored in CBOR.
 * base58_to_packed_bytes looks each character up in a compile-time table of alphabet positions and
 * packs the positions as 6-bit groups, and unpack_base58_bytes reverses this. serialize_base58
 * strips the prefix and writes the packed bytes as one byte string. deserialize_base58 reads them
 * back through decode_byte_buffer, unpacks them, cuts the text to the id's length and puts the
 * prefix back. The domain and capsule functions only fix the prefix and length they pass on.
 */
#include "capsule/identifiers.h"

#include <array>
#include <utility>
#include <vector>

namespace solvantrix::capsule {
namespace {

// No position in the 58-character alphabet reaches 0xFF, so it marks bytes outside it.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Built at compile time: every byte gets the sentinel, then each alphabet character gets its
// index.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();
static_assert(kBase58Alphabet.size() == 58);

}  // namespace

std::expected<Bytes, std::string> base58_to_packed_bytes(std::string_view input) {
  // Every character is mapped before any byte is produced. Bytes of
  // multi-byte UTF-8 characters are all above 0x7F and so never in the table.
  std::vector<std::uint8_t> values;
  values.reserve(input.size());
  for (char c : input) {
    const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
    // Fails on the first bad character, before anything is packed.
    if (value == kNotInAlphabet) return std::unexpected(std::string("Invalid base58 character"));
    values.push_back(value);
  }
  Bytes packed;
  packed.reserve((values.size() * 6 + 7) / 8);
  // At most 12 bits are ever pending, so 16 bits of accumulator suffice.
  std::uint16_t accumulator = 0;
  int pending = 0;
  for (std::uint8_t value : values) {
    // Only the low `pending` bits are still waiting; older bits shifted above them are dropped by
    // the 16-bit cast or ignored by the byte cast below.
    accumulator = static_cast<std::uint16_t>((accumulator << 6) | value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      packed.push_back(static_cast<std::uint8_t>(accumulator >> pending));
    }
  }
  // The leftover bits go high in a last byte, with zero bits below. For 11 characters (66 bits), 8
  // full bytes leave 2 bits, so 9 bytes are written.
  if (pending > 0) packed.push_back(static_cast<std::uint8_t>(accumulator << (8 - pending)));
  return packed;
}

std::expected<std::string, std::string> unpack_base58_bytes(BytesView input) {
  std::vector<std::uint8_t> values;
  values.reserve((input.size() * 8 + 5) / 6);
  std::uint16_t accumulator = 0;
  int pending = 0;
  for (std::uint8_t byte : input) {
    accumulator = static_cast<std::uint16_t>((accumulator << 8) | byte);
    pending += 8;
    // One input byte can complete up to two groups, since fewer than 6 bits wait before it is
    // added.
    while (pending >= 6) {
      pending -= 6;
      values.push_back(static_cast<std::uint8_t>((accumulator >> pending) & 0x3F));
    }
  }
  // Fill bits also become a group. For 9 bytes (72 bits) that gives 12 groups, one more than an
  // 11-character id has.
  if (pending > 0) values.push_back(static_cast<std::uint8_t>((accumulator << (6 - pending)) & 0x3F));
  std::string text;
  text.reserve(values.size());
  for (std::uint8_t value : values) {
    // Groups 58 to 63 cannot come from packing alphabet characters.
    if (value >= kBase58Alphabet.size()) return std::unexpected(std::string("Invalid 6-bit value"));
    text.push_back(kBase58Alphabet[value]);
  }
  return text;
}

CborResult<void> serialize_base58(std::string_view prefix, std::string_view input, CborWriter& writer) {
  if (!input.starts_with(prefix)) {
    return std::unexpected(CborError{"invalid ID format (must begin with " + std::string(prefix) + ")", std::nullopt});
  }
  std::expected<Bytes, std::string> packed = base58_to_packed_bytes(input.substr(prefix.size()));
  if (!packed) return std::unexpected(CborError{std::move(packed).error(), std::nullopt});
  writer.byte_string(*packed);
  return {};
}

CborResult<std::string> deserialize_base58(std::uint64_t len, std::string_view prefix, CborReader& reader,
                                           const ItemHead& head) {
  CborResult<Bytes> bytes = decode_byte_buffer(reader, head);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::expected<std::string, std::string> characters = unpack_base58_bytes(*bytes);
  // The plain message is turned into a codec error by the reader.
  if (!characters) return std::unexpected(reader.error(std::move(characters).error()));
  // Drops the characters made of fill bits. A capsule id packs into 17 bytes, which unpack to 23
  // characters, and these are cut back to 22.
  if (characters->size() > len) characters->resize(len);
  return std::string(prefix) + *characters;
}

CborResult<void> serialize_domain_id(std::string_view domain_id, CborWriter& writer) {
  return serialize_base58(kDomainIdPrefix, domain_id, writer);
}

CborResult<void> serialize_capsule_id(std::string_view capsule_id, CborWriter& writer) {
  return serialize_base58(kCapsuleIdPrefix, capsule_id, writer);
}

CborResult<std::string> deserialize_domain_id(CborReader& reader, const ItemHead& head) {
  return deserialize_base58(kDomainIdLength, kDomainIdPrefix, reader, head);
}

CborResult<std::string> deserialize_capsule_id(CborReader& reader, const ItemHead& head) {
  return deserialize_base58(kCapsuleIdLength, kCapsuleIdPrefix, reader, head);
}

}  // namespace solvantrix::capsule
