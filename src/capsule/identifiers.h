#pragma once

// Domain ids ("dm-" and 11 characters) and capsule ids ("ca-" and 22
// characters) of the alphabet below are stored packed inside CBOR records:
// without the prefix, each character as its 6-bit position in the alphabet,
// written as one byte string. Their failures are custom codec errors whose
// message reaches the caller inside the codec's description.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_writer.h"

namespace solvantrix::capsule {

inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kDomainIdPrefix = "dm-";
inline constexpr std::string_view kCapsuleIdPrefix = "ca-";
inline constexpr std::uint64_t kDomainIdLength = 11;
inline constexpr std::uint64_t kCapsuleIdLength = 22;

// Packs every character of `input` into 6 bits, most significant bit first,
// the last byte completed with zero bits. Fails with "Invalid base58
// character" when a character is not in the alphabet.
[[nodiscard]] std::expected<Bytes, std::string> base58_to_packed_bytes(std::string_view input);

// Unpacks all 6-bit groups of `input`, including a last one made of fill
// bits: m bytes give ceil(m * 8 / 6) characters. Fails with "Invalid 6-bit
// value" when a group is 58 or more.
[[nodiscard]] std::expected<std::string, std::string> unpack_base58_bytes(BytesView input);

// Writes `input` without its `prefix` as packed bytes in one byte string.
// Fails with "invalid ID format (must begin with {prefix})" when the text
// does not begin with the prefix, or with the packing failure. The number of
// characters is not checked.
[[nodiscard]] CborResult<void> serialize_base58(std::string_view prefix, std::string_view input, CborWriter& writer);

// Reads a byte string (or an array of integers 0 to 255), unpacks it and
// returns `prefix` followed by at most `len` of its characters; surplus
// characters are cut, a short string gives a short id.
[[nodiscard]] CborResult<std::string> deserialize_base58(std::uint64_t len, std::string_view prefix, CborReader& reader,
                                                         const ItemHead& head);

[[nodiscard]] CborResult<void> serialize_domain_id(std::string_view domain_id, CborWriter& writer);
[[nodiscard]] CborResult<void> serialize_capsule_id(std::string_view capsule_id, CborWriter& writer);
[[nodiscard]] CborResult<std::string> deserialize_domain_id(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<std::string> deserialize_capsule_id(CborReader& reader, const ItemHead& head);

}  // namespace solvantrix::capsule
