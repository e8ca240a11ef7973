#pragma once

// AES-256-GCM as capsule bodies use it: a 32-byte key, a 12-byte nonce, no
// associated data and a 16-byte tag. A sealed body is the nonce, the
// ciphertext and the tag, 28 bytes longer than the plaintext.

#include <cstddef>
#include <cstdint>
#include <span>

#include "capsule/bytes.h"
#include "capsule/capsule_error.h"
#include "capsule/secret_bytes.h"

namespace solvantrix::capsule {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Plaintexts of this many bytes or more are refused: 64 GiB - 256.
inline constexpr std::uint64_t kMaxPlaintextSize = 64ULL * 1024 * 1024 * 1024 - 256;

// The one text of every cipher failure. It carries no detail: a wrong key, a
// wrong nonce, altered data and a body too short for nonce and tag cannot be
// told apart.
inline constexpr std::string_view kCipherFailureText = "AES-256-GCM operation failed";
inline constexpr std::string_view kInvalidKeyLengthText = "Invalid key length for AES-256 GCM";

using NonceView = std::span<const std::uint8_t, kNonceSize>;

// Encrypts `plaintext` under `key` and `nonce`. Fails with EncryptionFailure:
// "Plaintext exceeds maximum encryption size" (checked first), "Invalid key
// length for AES-256 GCM", or "failed to encrypt: " and the cipher failure.
// The key is wiped when the call returns.
[[nodiscard]] Result<Bytes> encrypt_aes_gcm_256(SecretBytes key, NonceView nonce, Bytes plaintext);

// Verifies and decrypts a sealed body. Fails with DecryptionFailure: the
// cipher failure for a body shorter than 28 bytes or a tag that does not
// verify, "Invalid key length for AES-256 GCM" for a key that is not 32
// bytes. No plaintext leaves the call unless the tag verified. The key is
// wiped when the call returns.
[[nodiscard]] Result<Bytes> decrypt_aes_gcm_256(SecretBytes key, BytesView ciphertext);

}  // namespace solvantrix::capsule
