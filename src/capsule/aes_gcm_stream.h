#pragma once

// The working parts of aes_gcm.h, for sealing that encrypts a body while it
// is being encoded and unsealing that decodes a body while it is being
// decrypted, so a large body passes through memory once on each side.
// OpenSSL's update calls take int lengths: data goes to the cipher in pieces
// of at most `max_piece` bytes, a parameter so that tests can exercise the
// piecing with small data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "capsule/aes_gcm.h"
#include "capsule/byte_source.h"
#include "capsule/cbor_writer.h"

namespace solvantrix::capsule {

inline constexpr std::size_t kMaxCipherPiece = std::size_t{1} << 30;
// Pieces small enough to stay in cache between copying and ciphering.
inline constexpr std::size_t kCacheStretch = 64 * 1024;

// EncryptionFailure "Plaintext exceeds maximum encryption size" for a
// plaintext of kMaxPlaintextSize bytes or more.
[[nodiscard]] Result<void> check_plaintext_size(std::uint64_t size);

// Encrypts a plaintext in place, in stretches of any size, as a writer's
// observer or fed directly.
class GcmSealer final : public OutputObserver {
 public:
  // EncryptionFailure for a key that is not 32 bytes, or if the cipher
  // cannot be set up. The key is not kept beyond the cipher's own state.
  [[nodiscard]] static Result<GcmSealer> create(BytesView key, NonceView nonce,
                                                std::size_t max_piece = kMaxCipherPiece);
  GcmSealer(GcmSealer&&) noexcept;
  GcmSealer& operator=(GcmSealer&&) noexcept;
  ~GcmSealer() override;

  // Encrypts the next stretch of plaintext in place.
  void on_output(std::span<std::uint8_t> stretch) override;
  // Encrypts the next stretch of plaintext from `source` into `stretch`.
  void on_copy(std::span<std::uint8_t> stretch, BytesView source) override;

  // Completes `sealed`, which holds kNonceSize bytes of room followed by the
  // plaintext, all of it passed to on_output: writes the nonce into the room
  // and appends the tag. EncryptionFailure "failed to encrypt: ..." if the
  // cipher failed at any point.
  [[nodiscard]] Result<void> finish(Bytes& sealed);
  // The same for a buffer that also has the tag's room at its end.
  [[nodiscard]] Result<void> finish_into(std::span<std::uint8_t> sealed);

 private:
  struct State;
  explicit GcmSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Encrypts `buffer` (kNonceSize bytes of room, then the plaintext) in place
// into a sealed body. Fails as encrypt_aes_gcm_256 does.
[[nodiscard]] Result<void> seal_in_place(BytesView key, NonceView nonce, Bytes& buffer,
                                         std::size_t max_piece = kMaxCipherPiece);

// The plaintext of a sealed body as a byte source, decrypted as it is read.
// Plaintext read from it is unauthenticated until finish() succeeds: whoever
// reads must keep it to itself until then.
class GcmOpener final : public ByteSource {
 public:
  // DecryptionFailure, checked in this order: the cipher failure for a body
  // under 12 bytes, the key-length text for a key that is not 32 bytes, the
  // cipher failure for a body under 28 bytes. The body must outlive the
  // opener.
  [[nodiscard]] static Result<GcmOpener> open(BytesView key, BytesView sealed, std::size_t max_piece = kCacheStretch);
  GcmOpener(GcmOpener&&) noexcept;
  GcmOpener& operator=(GcmOpener&&) noexcept;
  ~GcmOpener() override;

  [[nodiscard]] std::uint64_t remaining() const override;
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t max_count) override;
  // Deciphers straight into `out`, past what is staged already.
  [[nodiscard]] std::expected<void, std::string> read_into(std::span<std::uint8_t> out) override;
  // The deciphered bytes not read yet (the next piece is deciphered by
  // next(), which reports a cipher failure).
  [[nodiscard]] BytesView peek() override;
  void skip(std::size_t count) override;

  // Decrypts whatever was not read and verifies the tag; DecryptionFailure
  // with the cipher failure if it does not verify.
  [[nodiscard]] Result<void> finish();

 private:
  struct State;
  explicit GcmOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// decrypt_aes_gcm_256 without taking the key over.
[[nodiscard]] Result<Bytes> open_sealed(BytesView key, BytesView sealed, std::size_t max_piece = kCacheStretch);

}  // namespace solvantrix::capsule
