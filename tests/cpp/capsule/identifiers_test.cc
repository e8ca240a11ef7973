/*
 * Tests how "dm-" domain ids and "ca-" capsule ids are packed into CBOR byte strings of 6-bit
 * base58 values, and how they are read back. Two helpers run a serializer or deserializer over a
 * fresh writer or reader and return the hex, the id, or the error text, so each case is a string
 * comparison. The cases cover fixed examples both ways, every alphabet character in every
 * position, lengths the serializer does not check, rejected prefixes and characters, and values
 * beyond the alphabet.
 */
#include "capsule/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capsule/byte_source.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::hex;
using testing::to_hex;

// Runs one serializer into an empty buffer; returns the written bytes as hex, or the error's
// `to_string`.
std::string encoded_or_error(CborResult<void> (*serialize)(std::string_view, CborWriter&), std::string_view id) {
  Bytes out;
  CborWriter writer(out);
  CborResult<void> ok = serialize(id, writer);
  return ok ? to_hex(out) : ok.error().to_string();
}

// The deserializers take a head that has already been read, so the head is read here first; a
// failure returns only the error's message, without the offset that `to_string` adds.
std::string decoded_or_error(CborResult<std::string> (*deserialize)(CborReader&, const ItemHead&), BytesView bytes) {
  MemorySource source(bytes);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  if (!head) return head.error().to_string();
  CborResult<std::string> id = deserialize(reader, *head);
  return id ? *id : id.error().message;
}

TEST(PackedIdentifiers, DocumentedExamples) {
  const std::vector<std::pair<std::string_view, std::string_view>> domains = {
      {"dm-11111111111", "49 00 00 00 00 00 00 00 00 00"},
      {"dm-zzzzzzzzzzz", "49 E7 9E 79 E7 9E 79 E7 9E 40"},
      {"dm-A1b2C3d4E5f", "49 24 08 81 2C 29 03 34 49 80"},
  };
  // Each example must encode to its bytes and decode back to the same id.
  for (const auto& [id, packed] : domains) {
    EXPECT_EQ(encoded_or_error(&serialize_domain_id, id), packed) << id;
    EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex(packed)), id);
  }
  const std::string_view capsule = "ca-2NEpo7TZRRrLZSi2U4Dw8J";
  const std::string_view packed = "51 05 53 6F B8 66 A0 61 8C 53 81 9A 41 6C 33 36 1D 10";
  EXPECT_EQ(encoded_or_error(&serialize_capsule_id, capsule), packed);
  EXPECT_EQ(decoded_or_error(&deserialize_capsule_id, hex(packed)), capsule);
}

TEST(PackedIdentifiers, EveryAlphabetCharacterRoundTripsInEveryPosition) {
  for (std::size_t shift = 0; shift < kBase58Alphabet.size(); ++shift) {
    std::string id(kCapsuleIdPrefix);
    // Position i gets character (shift + 5i) mod alphabet size; since 5 and 58 share no factor,
    // across all shifts every position meets every character.
    for (std::size_t i = 0; i < kCapsuleIdLength; ++i) id += kBase58Alphabet[(shift + i * 5) % kBase58Alphabet.size()];
    Bytes out;
    CborWriter writer(out);
    ASSERT_TRUE(serialize_capsule_id(id, writer));
    // One head byte plus 17 packed bytes.
    EXPECT_EQ(out.size(), 18U);
    EXPECT_EQ(out[0], 0x51);
    EXPECT_EQ(decoded_or_error(&deserialize_capsule_id, out), id);
  }
}

TEST(PackedIdentifiers, LengthsAreNotChecked) {
  // No characters: an empty byte string, read back as the prefix alone.
  EXPECT_EQ(encoded_or_error(&serialize_domain_id, "dm-"), "40");
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex("40")), "dm-");
  // Ten characters pack into 8 bytes; the fill bits read back as "1".
  const std::string ten = encoded_or_error(&serialize_domain_id, "dm-A1b2C3d4E5");
  // Counts hex bytes: one head byte plus eight packed ones.
  EXPECT_EQ(hex(ten).size(), 9U);
  // Reading pads the id to its fixed count: 64 bits give ten whole values, and the four fill bits
  // make an eleventh.
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex(ten)), "dm-A1b2C3d4E51");
  // Twelve characters pack into 9 bytes; the twelfth is cut on reading.
  const std::string twelve = encoded_or_error(&serialize_domain_id, "dm-A1b2C3d4E5fg");
  EXPECT_EQ(hex(twelve).size(), 10U);
  // Twelve values come back and only the first eleven are kept.
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex(twelve)), "dm-A1b2C3d4E5f");
  // A capsule id's 17 bytes in a domain-id field give the first 11 characters.
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex("51 05 53 6F B8 66 A0 61 8C 53 81 9A 41 6C 33 36 1D 10")),
            "dm-2NEpo7TZRRr");
  // An array of the same integers reads like the byte string.
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex("89 18 24 08 18 81 18 2C 18 29 03 18 34 18 49 18 80")),
            "dm-A1b2C3d4E5f");
}

TEST(PackedIdentifiers, EncodingFailures) {
  const std::vector<std::pair<std::string_view, std::string_view>> domain_cases = {
      {"ca-2NEpo7TZRRrLZSi2U4Dw8J", "invalid ID format (must begin with dm-)"},
      {"DM-11111111111", "invalid ID format (must begin with dm-)"},
      {"", "invalid ID format (must begin with dm-)"},
      {"dm-1111111111O", "Invalid base58 character"},
      {"dm-0", "Invalid base58 character"},
      {"dm-I", "Invalid base58 character"},
      {"dm-l", "Invalid base58 character"},
      {"dm-1 1", "Invalid base58 character"},
      {"dm--1", "Invalid base58 character"},
      {"dm-1\xC3\xA9", "Invalid base58 character"},
  };
  for (const auto& [id, message] : domain_cases) EXPECT_EQ(encoded_or_error(&serialize_domain_id, id), message) << id;
  // The capsule serializer wants its own prefix and refuses a domain id.
  EXPECT_EQ(encoded_or_error(&serialize_capsule_id, "dm-11111111111"), "invalid ID format (must begin with ca-)");
}

TEST(PackedIdentifiers, DecodingFailures) {
  using Deserializer = CborResult<std::string> (*)(CborReader&, const ItemHead&);
  const std::vector<std::tuple<Deserializer, std::string_view, std::string_view>> cases = {
      // The last value, made of fill bits, is checked although it is cut.
      {&deserialize_domain_id, "49 00 00 00 00 00 00 00 00 3F", "Invalid 6-bit value"},
      {&deserialize_domain_id, "49 00 00 00 00 00 00 00 00 3A", "Invalid 6-bit value"},
      {&deserialize_capsule_id, "51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F", "Invalid 6-bit value"},
      {&deserialize_capsule_id, "51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0E", "ca-1111111111111111111111"},
      {&deserialize_domain_id, "41 FC", "Invalid 6-bit value"},
      // 57 is the last value of the alphabet, 58 the first beyond it.
      {&deserialize_domain_id, "41 E4", "dm-z1"},
      {&deserialize_domain_id, "41 E8", "Invalid 6-bit value"},
  };
  for (const auto& [deserialize, bytes, expected] : cases) {
    EXPECT_EQ(decoded_or_error(deserialize, hex(bytes)), expected) << bytes;
  }
  // Items that are no byte buffer fail with the codec's own error.
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex("61 61")), "invalid type: string, expected byte buffer");
  EXPECT_EQ(decoded_or_error(&deserialize_domain_id, hex("A0")), "invalid type: map, expected byte buffer");
  // The identifier's message travels inside the codec's description.
  const Bytes bad = hex("49 00 00 00 00 00 00 00 00 3F");
  MemorySource source(bad);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  ASSERT_TRUE(head);
  CborResult<std::string> id = deserialize_domain_id(reader, *head);
  ASSERT_FALSE(id);
  // `to_string` appends the offset at which the identifier's check failed, whereas
  // `decoded_or_error` reports the message alone.
  EXPECT_EQ(id.error().to_string(), "Invalid 6-bit value at offset 10");
}

TEST(PackedIdentifiers, PackingFunctions) {
  // Two characters make 12 bits, which take two bytes.
  auto packed = base58_to_packed_bytes("zz");
  ASSERT_TRUE(packed);
  EXPECT_EQ(to_hex(*packed), "E7 90");
  auto unpacked = unpack_base58_bytes(*packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, "zz1");  // 2 bytes give 3 values, the last of fill bits
  // No bytes give no values, hence an empty string with no prefix.
  auto empty = unpack_base58_bytes({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace solvantrix::capsule
