#pragma once

// The wrapper in which the domain service hands out data keys: a CBOR array
// of an algorithm descriptor and the key itself, [[7, 2, {...}], h'key'].
// The engine only decodes it.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_value.h"
#include "capsule/secret_bytes.h"

namespace solvantrix::capsule {

// The algorithm descriptor: major type 7, minor type 2 (AES-256-GCM), and a
// map of further parameters that is kept but not used.
struct AEADTypedObject {
  std::uint8_t major_type = 0;
  std::uint8_t minor_type = 0;
  std::map<std::string, CborValue> placeholder;

  [[nodiscard]] static CborResult<AEADTypedObject> cbor_decode(CborReader& reader, const ItemHead& head);
};

// The decoded wrapper; `ciphertext` is the data key.
struct AEADCiphertext {
  AEADTypedObject algorithm;
  SecretBytes ciphertext;

  [[nodiscard]] static CborResult<AEADCiphertext> cbor_decode(CborReader& reader, const ItemHead& head);
};

// Decodes the first CBOR item of `cbor` (the base64-decoded wrapper) and
// checks the descriptor. Fails with "failed to deserialize: " and the codec's
// description, "invalid major type, expected 7, got {n}", or "invalid
// algorithm, expected 2, got {n}", checked in this order. The key's length
// is not checked here.
[[nodiscard]] std::expected<AEADCiphertext, std::string> deserialize_ciphertext(BytesView cbor);

}  // namespace solvantrix::capsule
