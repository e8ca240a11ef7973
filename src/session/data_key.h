#pragma once

// The data key that the service hands out, base64 of its data-key wrapper
// (capsule/aead.h), in create answers for sealing and in open answers for
// unsealing.

#include <string_view>

#include "capsule/secret_bytes.h"
#include "session/session_error.h"

namespace solvantrix::session {

// The key inside `wrapper_text`; the decoded wrapper is wiped when done
// with, whatever the outcome. Failures: Base64Error "Failed to decode key:
// <why>", CBORError "Failed to deserialize key: <why>".
[[nodiscard]] Result<capsule::SecretBytes> unwrap_data_key(std::string_view wrapper_text);

}  // namespace solvantrix::session
