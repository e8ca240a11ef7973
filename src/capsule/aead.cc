/*
 * Decodes the wrapper in which data keys arrive. decode_record splits a CBOR array into typed
 * fields. AEADTypedObject is read as the first field of AEADCiphertext. deserialize_ciphertext
 * runs the whole decode and then checks the descriptor's two type numbers.
 */
#include "capsule/aead.h"

#include <utility>

#include "capsule/cbor_record.h"

namespace solvantrix::capsule {
namespace {

// These are the only descriptor values deserialize_ciphertext accepts. Any other value is refused
// with a text that names both the expected and the received number.
constexpr std::uint8_t kExpectedMajorType = 7;
constexpr std::uint8_t kExpectedMinorType = 2;

// Reads a byte string with the codec's byte-buffer decoder and wraps it as SecretBytes. A decode
// error is passed on unchanged.
CborResult<SecretBytes> decode_secret(CborReader& reader, const ItemHead& head) {
  CborResult<Bytes> bytes = decode_byte_buffer(reader, head);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return SecretBytes(std::move(*bytes));
}

}  // namespace

CborResult<AEADTypedObject> AEADTypedObject::cbor_decode(CborReader& reader, const ItemHead& head) {
  // The descriptor record is read as two unsigned bytes followed by a text-keyed map.
  auto fields = decode_record(reader, head, &decode_u8, &decode_u8, &decode_text_map);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [major_type, minor_type, placeholder] = *fields;
  return AEADTypedObject{major_type, minor_type, std::move(placeholder)};
}

CborResult<AEADCiphertext> AEADCiphertext::cbor_decode(CborReader& reader, const ItemHead& head) {
  // The wrapper record is the nested descriptor followed by the key bytes.
  auto fields = decode_record(reader, head, &decode_as<AEADTypedObject>, &decode_secret);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [algorithm, ciphertext] = *fields;
  return AEADCiphertext{std::move(algorithm), std::move(ciphertext)};
}

std::expected<AEADCiphertext, std::string> deserialize_ciphertext(BytesView cbor) {
  CborResult<AEADCiphertext> wrapper = decode_first<AEADCiphertext>(cbor);
  if (!wrapper) return std::unexpected("failed to deserialize: " + wrapper.error().to_string());
  const AEADTypedObject& algorithm = wrapper->algorithm;
  // The major type is checked before the minor type. For example, [5, 9, {}] reports "invalid
  // major type, expected 7, got 5" and never reaches the algorithm check.
  if (algorithm.major_type != kExpectedMajorType) {
    return std::unexpected("invalid major type, expected " + std::to_string(kExpectedMajorType) + ", got " +
                           std::to_string(algorithm.major_type));
  }
  if (algorithm.minor_type != kExpectedMinorType) {
    return std::unexpected("invalid algorithm, expected " + std::to_string(kExpectedMinorType) + ", got " +
                           std::to_string(algorithm.minor_type));
  }
  return std::move(*wrapper);
}

}  // namespace solvantrix::capsule
