/*
 * Decodes a base64 CBOR map into a DomainIdentityToken and checks a time against its validity
 * window. decode_identity_token decodes the text and hands the bytes to decode_map. decode_map
 * reads the first item as a map, sends each known text key to decode_field, skips unknown keys,
 * and rejects duplicate or missing keys. token_window_contains compares a time point, in whole
 * seconds plus a note of any fraction, against the token's two bounds.
 */
#include "session/identity_token.h"

#include <array>

#include "capsule/byte_source.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_record.h"
#include "capsule/cbor_value.h"
#include "common/base64.h"

namespace solvantrix::session {
namespace {

using capsule::CborReader;
using capsule::CborResult;
using capsule::ItemHead;
using capsule::MajorType;

// The first and last whole seconds of the years -262144 and 262143.
constexpr std::int64_t kEarliestSecond = -8'334'632'851'200;
constexpr std::int64_t kLatestSecond = 8'210'298'412'799;

// Checks that the tuple's third element is a map and consumes it whole. The 0 returned only fills
// that element's slot in decode_fixed's result and is never stored in the token.
CborResult<std::uint8_t> decode_any_map(CborReader& reader, const ItemHead& head) {
  if (head.major != MajorType::kMap) return std::unexpected(capsule::invalid_type(reader, head, "map"));
  CborResult<capsule::CborValue> skipped = capsule::decode_value(reader, head);
  if (!skipped) return std::unexpected(std::move(skipped).error());
  return std::uint8_t{0};
}

// The order of these values matches kKeys, so a key's position in kKeys is its Field value.
enum Field : std::size_t { kAead, kEncrypted, kKeyId, kNonce, kNotValidAfter, kNotValidBefore, kDomainId, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kKeys{"AEAD",          "Encrypted",      "KeyID",   "Nonce",
                                                          "NotValidAfter", "NotValidBefore", "DomainID"};

CborResult<void> decode_field(CborReader& reader, const ItemHead& head, Field field, DomainIdentityToken& token) {
  switch (field) {
    case kAead: {
      auto aead = capsule::decode_fixed(reader, head, "tuple", "tuple of 3 elements", &capsule::decode_u8,
                                        &capsule::decode_u8, &decode_any_map);
      if (!aead) return std::unexpected(std::move(aead).error());
      token.aead_major = std::get<0>(*aead);
      token.aead_minor = std::get<1>(*aead);
      return {};
    }
    case kEncrypted:
    case kKeyId:
    case kNonce: {
      auto bytes = capsule::decode_byte_buffer(reader, head);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      (field == kEncrypted ? token.encrypted_data : field == kKeyId ? token.key_id : token.nonce) = std::move(*bytes);
      return {};
    }
    case kNotValidAfter:
    case kNotValidBefore: {
      auto value = capsule::decode_i64(reader, head);
      if (!value) return std::unexpected(std::move(value).error());
      (field == kNotValidAfter ? token.not_valid_after : token.not_valid_before) = *value;
      return {};
    }
    case kDomainId: {
      auto text = capsule::decode_text(reader, head);
      if (!text) return std::unexpected(std::move(text).error());
      token.domain_id = std::move(*text);
      return {};
    }
    // decode_map never passes kFieldCount, so this case falls through to the unknown-field error.
    case kFieldCount: break;
  }
  return std::unexpected(reader.error("unknown field"));
}

std::optional<DomainIdentityToken> decode_map(CborReader& reader) {
  CborResult<ItemHead> head = reader.read_head();
  if (!head || head->major != MajorType::kMap) return std::nullopt;
  if (!reader.enter()) return std::nullopt;
  DomainIdentityToken token;
  std::array<bool, kFieldCount> seen{};
  // A definite map runs for its entry count. An indefinite map runs until a break appears where a
  // key would start.
  for (std::uint64_t index = 0; head->indefinite || index < head->argument; ++index) {
    CborResult<ItemHead> key_head = reader.read_head();
    if (!key_head) return std::nullopt;
    if (head->indefinite && key_head->is_break()) break;
    if (key_head->major != MajorType::kText) return std::nullopt;
    CborResult<std::string> key = reader.read_text_string(*key_head);
    if (!key) return std::nullopt;
    CborResult<ItemHead> value_head = reader.read_head();
    // A break in value position is malformed in either kind of map.
    if (!value_head || value_head->is_break()) return std::nullopt;
    std::size_t field = 0;
    while (field < kFieldCount && kKeys[field] != *key) ++field;
    if (field == kFieldCount) {
      // An unknown key's value is decoded and dropped so the reader moves past it.
      if (!capsule::decode_value(reader, *value_head)) return std::nullopt;
      continue;
    }
    // A repeated known key makes the whole token fail rather than overwrite the earlier value.
    if (seen[field]) return std::nullopt;
    seen[field] = true;
    if (!decode_field(reader, *value_head, static_cast<Field>(field), token)) return std::nullopt;
  }
  reader.leave();
  // All seven keys are required; any key not seen yields nothing.
  for (bool present : seen) {
    if (!present) return std::nullopt;
  }
  return token;
}

}  // namespace

std::optional<DomainIdentityToken> decode_identity_token(std::string_view text) {
  std::expected<capsule::Bytes, std::string> bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  capsule::MemorySource source(*bytes);
  CborReader reader(source);
  // Only the first CBOR item is read; bytes after it are not examined.
  return decode_map(reader);
}

bool token_window_contains(const DomainIdentityToken& token, std::chrono::system_clock::time_point now) {
  for (std::int64_t bound : {token.not_valid_before, token.not_valid_after}) {
    // A bound outside this range makes the result false whatever the value of now.
    if (bound < kEarliestSecond || bound > kLatestSecond) return false;
  }
  const auto since_epoch = now.time_since_epoch();
  const std::int64_t whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // floor rounds toward negative infinity, so -0.5 s gives whole second -1 with a fraction.
  const bool has_fraction = std::chrono::floor<std::chrono::seconds>(since_epoch) != since_epoch;
  const bool after_start = token.not_valid_before <= whole_seconds;
  // Example: with not_valid_after 100, exactly 100.0 s is accepted, but 100.5 s is not, because it
  // is whole second 100 with a fraction. With not_valid_before 100, 100.5 s is accepted.
  const bool before_end =
      whole_seconds < token.not_valid_after || (whole_seconds == token.not_valid_after && !has_fraction);
  return after_start && before_end;
}

}  // namespace solvantrix::session
