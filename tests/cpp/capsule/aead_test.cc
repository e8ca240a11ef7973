/*
 * Tests how deserialize_ciphertext decodes a wrapped data key: a two-element CBOR array holding a
 * three-element algorithm descriptor (major type, minor type, parameter map) and a byte string
 * key. Each test builds the input by hand from hex pieces and the helpers below, then checks
 * either the decoded fields or the exact error text. The cases cover the accepted service form,
 * tolerated variants (trailing bytes, extra map entries, keys spelled as integer arrays, short
 * keys), refusals from the field checks and from the CBOR codec, and the nesting limit inside the
 * parameter map.
 */
#include "capsule/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::concat;
using testing::hex;

Bytes key_bytes(std::size_t size) {
  Bytes key(size);
  // Byte i is 0xA0 + i, so a 32-byte key runs from 0xA0 to 0xBF without wrapping, and every
  // position is distinct, which lets a comparison catch shifted or truncated keys.
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// [[major, minor, {}], h'<32 key bytes>']
Bytes wrapper(std::string_view descriptor) {
  return concat(concat(hex("82"), hex(descriptor)), concat(hex("58 20"), key_bytes(32)));
}

TEST(DataKeyWrapper, DecodesTheServiceForm) {
  const Bytes bytes = wrapper("83 07 02 A0");
  // 1 array header, 4 descriptor bytes, a 2-byte string header and 32 key bytes give 39.
  ASSERT_EQ(bytes.size(), 39U);
  auto decoded = deserialize_ciphertext(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->algorithm.major_type, 7);
  EXPECT_EQ(decoded->algorithm.minor_type, 2);
  EXPECT_TRUE(decoded->algorithm.placeholder.empty());
  const BytesView key = decoded->ciphertext.view();
  EXPECT_EQ(Bytes(key.begin(), key.end()), key_bytes(32));
}

TEST(DataKeyWrapper, AcceptedVariants) {
  // The key is given as a CBOR array of 32 integers instead of a byte string; each element is
  // pushed as 0x18 followed by the byte, the one-byte integer form, since values 0xA0 to 0xBF do
  // not fit the immediate form.
  Bytes as_array = hex("82 83 07 02 A0 98 20");
  for (std::uint8_t b : key_bytes(32)) {
    as_array.push_back(0x18);
    as_array.push_back(b);
  }
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"trailing bytes", concat(wrapper("83 07 02 A0"), hex("FF 00 13"))},
      {"map entries", wrapper("83 07 02 A2 61 61 82 01 F6 62 69 76 4C 00 01 02 03 04 05 06 07 08 09 0A 0B")},
      {"key as an array of integers", as_array},
  };
  for (const auto& [name, bytes] : cases) {
    auto decoded = deserialize_ciphertext(bytes);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    const BytesView key = decoded->ciphertext.view();
    EXPECT_EQ(Bytes(key.begin(), key.end()), key_bytes(32)) << name;
  }
  // cases[1] is the map-entries input, whose map holds the keys "a" and "iv", so the placeholder
  // must keep both entries rather than dropping them.
  auto with_map = deserialize_ciphertext(cases[1].second);
  ASSERT_TRUE(with_map);
  EXPECT_EQ(with_map->algorithm.placeholder.size(), 2U);
  EXPECT_TRUE(with_map->algorithm.placeholder.contains("iv"));
  for (std::size_t size : {std::size_t{0}, std::size_t{16}}) {
    // 0x40 + size is the one-byte byte-string header, valid for lengths up to 23, so the empty key
    // and the 16-byte key both decode with the length they were given.
    const Bytes short_key =
        concat(hex("82 83 07 02 A0"), concat(Bytes{static_cast<std::uint8_t>(0x40 + size)}, key_bytes(size)));
    auto decoded = deserialize_ciphertext(short_key);
    ASSERT_TRUE(decoded) << size;
    EXPECT_EQ(decoded->ciphertext.size(), size);
  }
}

TEST(DataKeyWrapper, Refusals) {
  // These messages come from the field checks and must match exactly; the third case has both a
  // bad major type and a bad minor type, and only the major type is reported, so the major type is
  // checked first.
  const std::vector<std::pair<Bytes, std::string>> exact = {
      {wrapper("83 08 02 A0"), "invalid major type, expected 7, got 8"},
      {wrapper("83 07 01 A0"), "invalid algorithm, expected 2, got 1"},
      {wrapper("83 06 01 A0"), "invalid major type, expected 7, got 6"},
  };
  for (const auto& [bytes, message] : exact) {
    auto decoded = deserialize_ciphertext(bytes);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error(), message);
  }
  // Codec errors carry the "failed to deserialize: " prefix and are matched only as a prefix, so
  // the decoder may add detail after the message.
  const std::vector<std::pair<Bytes, std::string>> codec = {
      {{}, "unexpected end of input"},
      {hex("81 83 07 02 A0"), "invalid length 1, expected tuple struct Inner with 2 elements"},
      {wrapper("82 07 02"), "invalid length 2, expected tuple struct Inner with 3 elements"},
      {wrapper("83 07 19 01 00 A0"), "invalid value: integer `256`, expected u8"},
      {wrapper("83 27 02 A0"), "unexpected negative integer"},
      {wrapper("83 07 02 80"), "invalid type: sequence, expected map"},
      {wrapper("83 07 02 A1 01 02"), "invalid type: integer `1`, expected string"},
      {hex("A0"), "invalid type: map, expected array"},
  };
  for (const auto& [bytes, message] : codec) {
    auto decoded = deserialize_ciphertext(bytes);
    ASSERT_FALSE(decoded) << message;
    EXPECT_TRUE(decoded.error().starts_with("failed to deserialize: " + message)) << decoded.error();
  }
}

TEST(DataKeyWrapper, NestingInTheParameterMapIsLimited) {
  // The wrapper, the descriptor and the map take three levels; 253 more
  // arrays reach the limit of 256.
  auto nested = [](int arrays) {
    Bytes bytes = hex("82 83 07 02 A1 61 61");
    // arrays - 1 single-element arrays (0x81) wrap one empty array (0x80), giving exactly `arrays`
    // levels as the map's value before the empty byte-string key (0x40).
    bytes.insert(bytes.end(), static_cast<std::size_t>(arrays - 1), 0x81);
    bytes.push_back(0x80);
    return concat(bytes, hex("40"));
  };
  EXPECT_TRUE(deserialize_ciphertext(nested(253)));
  auto too_deep = deserialize_ciphertext(nested(254));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("failed to deserialize: recursion limit exceeded")) << too_deep.error();
  // A depth of a million is refused too.
  auto far_too_deep = deserialize_ciphertext(nested(1000000));
  ASSERT_FALSE(far_too_deep);
}

}  // namespace
}  // namespace solvantrix::capsule
