#pragma once

// The bearer token as far as the session reads it: standard base64 of one
// CBOR map with text keys, of which only the validity window is used.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capsule/bytes.h"

namespace solvantrix::session {

struct DomainIdentityToken {
  // "AEAD": [u8, u8, {…}]; the map's entries are skipped.
  std::uint8_t aead_major = 0;
  std::uint8_t aead_minor = 0;
  capsule::Bytes encrypted_data;  // "Encrypted"
  capsule::Bytes key_id;          // "KeyID"
  capsule::Bytes nonce;           // "Nonce"
  std::int64_t not_valid_after = 0;   // "NotValidAfter", seconds since the epoch, inclusive
  std::int64_t not_valid_before = 0;  // "NotValidBefore", seconds since the epoch, inclusive
  std::string domain_id;              // "DomainID"
};

// Decodes the token text: canonical padded base64, then the first CBOR item
// as a map holding each of the seven keys exactly once (others skipped).
// Nothing when any of it fails.
[[nodiscard]] std::optional<DomainIdentityToken> decode_identity_token(std::string_view text);

// Whether `now` lies within the token's window, both ends inclusive; false
// when either bound is outside the range of calendar dates the session
// handles (years -262144 to 262143).
[[nodiscard]] bool token_window_contains(const DomainIdentityToken& token, std::chrono::system_clock::time_point now);

}  // namespace solvantrix::session
