/*
 * Turns the base64 text of a data-key wrapper into the key: the text is decoded, the bytes are
 * parsed as a serialized AEAD ciphertext, and that ciphertext's bytes are returned as the key.
 */
#include "session/data_key.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "capsule/aead.h"
#include "common/base64.h"

namespace solvantrix::session {

Result<capsule::SecretBytes> unwrap_data_key(std::string_view wrapper_text) {
  std::expected<std::vector<std::uint8_t>, std::string> decoded = base64::decode(wrapper_text);
  if (!decoded) return std::unexpected(make_error(SessionErrorKind::Base64Error, "Failed to decode key: " + decoded.error()));
  // The decoder's one buffer, taken over as it is.
  const capsule::SecretBytes wrapper(std::move(*decoded));
  std::expected<capsule::AEADCiphertext, std::string> key = capsule::deserialize_ciphertext(wrapper.view());
  if (!key) return std::unexpected(make_error(SessionErrorKind::CBORError, "Failed to deserialize key: " + key.error()));
  // Only the parsed wrapper's ciphertext field is kept as the key; its other fields are dropped.
  return std::move(key->ciphertext);
}

}  // namespace solvantrix::session
