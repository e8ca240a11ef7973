/*
 * Implements the sealed-body format with OpenSSL's EVP interface in two streaming halves.
 * GcmSealer holds a cipher context and a copy of the nonce; callers feed it stretches through
 * on_output or on_copy, and finish then writes the nonce at the front and appends the tag.
 * GcmOpener splits a sealed view into nonce, ciphertext and tag. It deciphers on demand through a
 * staging buffer (next, peek and skip, read_into), and its finish deciphers any unread rest and
 * checks the tag. In both halves a cipher failure latches a flag, so later steps do nothing and
 * finish reports the failure.
 */
#include "capsule/aes_gcm.h"

#include "common/c_handle.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "capsule/aes_gcm_stream.h"
#include "capsule/large_buffer.h"

namespace solvantrix::capsule {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CDeleter<&EVP_CIPHER_CTX_free>>;

// Wraps a message as an EncryptionFailure; the decrypt side uses decryption_failure, so the kind
// tells the two directions apart.
CapsuleError encryption_failure(std::string message) {
  return CapsuleError{CapsuleErrorKind::EncryptionFailure, std::move(message)};
}

// Every cipher-level encrypt failure gets this one prefixed text, which carries no OpenSSL detail.
CapsuleError cipher_encrypt_failure() {
  return encryption_failure("failed to encrypt: " + std::string(kCipherFailureText));
}

CapsuleError decryption_failure(std::string_view message) {
  return CapsuleError{CapsuleErrorKind::DecryptionFailure, std::string(message)};
}

// Sets up AES-256-GCM in two init calls: the first picks the cipher, so the nonce length can be
// set to 12 before the second call loads key and nonce. Any failing step resets the context, so
// callers only test for null. encrypt is 1 to seal and 0 to open.
CipherCtx new_context(BytesView key, NonceView nonce, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    ctx.reset();
  }
  return ctx;
}

// One update call per piece of at most max_piece bytes; in place when out
// and in are the same.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t count, std::size_t max_piece) {
  // GCM output is as long as its input, so a piece that writes any other count is a failure.
  // Splitting keeps each length within int; for example, 10 bytes with max_piece 4 go as 4, 4 and
  // 2.
  while (count > 0) {
    const std::size_t piece = std::min(count, max_piece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    out += piece;
    in += piece;
    count -= piece;
  }
  return true;
}

}  // namespace

// The limit is exclusive: a plaintext of exactly kMaxPlaintextSize bytes is refused, and one byte
// less passes.
Result<void> check_plaintext_size(std::uint64_t size) {
  if (size >= kMaxPlaintextSize)
    return std::unexpected(encryption_failure("Plaintext exceeds maximum encryption size"));
  return {};
}

// The nonce is copied because the NonceView given to create need not outlive the sealer, and
// finish_into writes it out at the end.
struct GcmSealer::State {
  CipherCtx ctx;
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::size_t max_piece = kMaxCipherPiece;
  bool failed = false;
};

GcmSealer::GcmSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmSealer::GcmSealer(GcmSealer&&) noexcept = default;
GcmSealer& GcmSealer::operator=(GcmSealer&&) noexcept = default;
GcmSealer::~GcmSealer() = default;

Result<GcmSealer> GcmSealer::create(BytesView key, NonceView nonce, std::size_t max_piece) {
  // The key length is checked before any OpenSSL context exists, so a wrong key always gets the
  // key-length text.
  if (key.size() != kKeySize) return std::unexpected(encryption_failure(std::string(kInvalidKeyLengthText)));
  auto state = std::make_unique<State>();
  state->ctx = new_context(key, nonce, /*encrypt=*/1);
  if (!state->ctx) return std::unexpected(cipher_encrypt_failure());
  std::copy(nonce.begin(), nonce.end(), state->nonce.begin());
  // Clamping turns 0 into 1, which keeps update's loop advancing, and caps large values at
  // kMaxCipherPiece.
  state->max_piece = std::clamp<std::size_t>(max_piece, 1, kMaxCipherPiece);
  return GcmSealer(std::move(state));
}

void GcmSealer::on_output(std::span<std::uint8_t> stretch) {
  if (state_->failed) return;
  state_->failed = !update(state_->ctx.get(), stretch.data(), stretch.data(), stretch.size(), state_->max_piece);
}

// Encrypts stretch.size() bytes of source into stretch, so source must hold at least that many
// bytes.
void GcmSealer::on_copy(std::span<std::uint8_t> stretch, BytesView source) {
  if (state_->failed) return;
  state_->failed = !update(state_->ctx.get(), stretch.data(), source.data(), stretch.size(), state_->max_piece);
}

// sealed must already have room for the nonce at its front and the tag at its back: the nonce goes
// into the first 12 bytes and the tag into the last 16.
Result<void> GcmSealer::finish_into(std::span<std::uint8_t> sealed) {
  std::array<std::uint8_t, kTagSize> tag{};
  int final_written = 0;
  // The GCM final step writes no bytes, so any output there is a failure; the tag can only be read
  // after that step.
  if (state_->failed || EVP_EncryptFinal_ex(state_->ctx.get(), tag.data(), &final_written) != 1 || final_written != 0 ||
      EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return std::unexpected(cipher_encrypt_failure());
  }
  std::copy(state_->nonce.begin(), state_->nonce.end(), sealed.begin());
  std::copy(tag.begin(), tag.end(), sealed.end() - kTagSize);
  return {};
}

Result<void> GcmSealer::finish(Bytes& sealed) {
  // Grows by the tag size before writing and shrinks back on failure, so a failed finish leaves
  // sealed at its earlier length.
  sealed.resize(sealed.size() + kTagSize);
  if (Result<void> ok = finish_into(sealed); !ok) {
    sealed.resize(sealed.size() - kTagSize);
    return ok;
  }
  return {};
}

// buffer holds 12 bytes of room for the nonce followed by the plaintext. For example, 100
// plaintext bytes arrive as 112 and leave as 128: nonce, 100 ciphertext bytes, tag.
Result<void> seal_in_place(BytesView key, NonceView nonce, Bytes& buffer, std::size_t max_piece) {
  if (Result<void> ok = check_plaintext_size(buffer.size() - kNonceSize); !ok) return ok;
  Result<GcmSealer> sealer = GcmSealer::create(key, nonce, max_piece);
  if (!sealer) return std::unexpected(std::move(sealer).error());
  sealer->on_output(std::span<std::uint8_t>(buffer).subspan(kNonceSize));
  return sealer->finish(buffer);
}

// ciphertext is a view into the sealed body given to open, which must stay alive as long as the
// opener. Unread plaintext lives in staging between staged_from and staged_to.
struct GcmOpener::State {
  CipherCtx ctx;
  BytesView ciphertext;
  std::array<std::uint8_t, kTagSize> tag{};
  std::size_t deciphered = 0;  // ciphertext bytes passed to the cipher
  Bytes staging;               // plaintext deciphered but not read yet
  std::size_t staged_from = 0;
  std::size_t staged_to = 0;
  bool failed = false;

  // staging has held plaintext, so it is wiped before it is freed.
  ~State() {
    if (!staging.empty()) OPENSSL_cleanse(staging.data(), staging.size());
  }

  // Deciphers the next piece into the staging buffer.
  bool refill() {
    // Takes at most one staging buffer's worth. For example, a 4-byte staging buffer and 10 bytes
    // of ciphertext refill as 4, 4 and 2. A cipher failure latches in failed.
    const std::size_t piece = std::min(staging.size(), ciphertext.size() - deciphered);
    failed = failed || !update(ctx.get(), staging.data(), ciphertext.data() + deciphered, piece, piece);
    deciphered += piece;
    staged_from = 0;
    staged_to = piece;
    return !failed;
  }
};

GcmOpener::GcmOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmOpener::GcmOpener(GcmOpener&&) noexcept = default;
GcmOpener& GcmOpener::operator=(GcmOpener&&) noexcept = default;
GcmOpener::~GcmOpener() = default;

Result<GcmOpener> GcmOpener::open(BytesView key, BytesView sealed, std::size_t max_piece) {
  // Checks run in this order: shorter than the nonce, then key length, then shorter than nonce
  // plus tag. So a 5-byte body with a 10-byte key reports the cipher failure, while a 20-byte body
  // with the same key reports the key length.
  if (sealed.size() < kNonceSize) return std::unexpected(decryption_failure(kCipherFailureText));
  if (key.size() != kKeySize) return std::unexpected(decryption_failure(kInvalidKeyLengthText));
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(decryption_failure(kCipherFailureText));
  auto state = std::make_unique<State>();
  state->ctx = new_context(key, sealed.first<kNonceSize>(), /*encrypt=*/0);
  if (!state->ctx) return std::unexpected(decryption_failure(kCipherFailureText));
  // The ciphertext sits between nonce and tag. The tag is copied out now because it is only handed
  // to the cipher in finish.
  state->ciphertext = sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::copy(sealed.end() - kTagSize, sealed.end(), state->tag.begin());
  // staging is never larger than the ciphertext, and it is empty when the ciphertext is empty.
  state->staging.resize(std::min(std::clamp<std::size_t>(max_piece, 1, kCacheStretch), state->ciphertext.size()));
  return GcmOpener(std::move(state));
}

std::uint64_t GcmOpener::remaining() const {
  // Counts ciphertext not yet deciphered plus plaintext deciphered but not yet read.
  return (state_->ciphertext.size() - state_->deciphered) + (state_->staged_to - state_->staged_from);
}

std::expected<BytesView, std::string> GcmOpener::next(std::size_t max_count) {
  State& s = *state_;
  // A refill happens only once the staged bytes are used up. The returned view points into
  // staging, and the next refill overwrites it.
  if (s.staged_from == s.staged_to) {
    if (s.deciphered == s.ciphertext.size()) return std::unexpected(std::string("no bytes left"));
    if (!s.refill()) return std::unexpected(std::string(kCipherFailureText));
  }
  const std::size_t count = std::min(max_count, s.staged_to - s.staged_from);
  BytesView view(s.staging.data() + s.staged_from, count);
  s.staged_from += count;
  return view;
}

std::expected<void, std::string> GcmOpener::read_into(std::span<std::uint8_t> out) {
  State& s = *state_;
  // Staged bytes are handed out first, then the rest is deciphered straight into out. The piece
  // size is at least 1, because a zero piece would never advance update's loop.
  const std::size_t staged = std::min(out.size(), s.staged_to - s.staged_from);
  std::copy_n(s.staging.begin() + static_cast<std::ptrdiff_t>(s.staged_from), staged, out.begin());
  s.staged_from += staged;
  out = out.subspan(staged);
  // Fails when out asks for more than the undeciphered ciphertext can give.
  if (out.size() > s.ciphertext.size() - s.deciphered) return std::unexpected(std::string("no bytes left"));
  // Large reads skip the staging buffer: the plaintext is written once,
  // where it is wanted.
  s.failed = s.failed || !update(s.ctx.get(), out.data(), s.ciphertext.data() + s.deciphered, out.size(),
                                 std::max<std::size_t>(s.staging.size(), 1));
  // deciphered advances even when the cipher failed; failed then stays set, so finish refuses the
  // tag.
  s.deciphered += out.size();
  if (s.failed) return std::unexpected(std::string(kCipherFailureText));
  return {};
}

BytesView GcmOpener::peek() {
  State& s = *state_;
  // Shows the staged bytes without consuming them; skip then consumes some of them.
  return BytesView(s.staging.data() + s.staged_from, s.staged_to - s.staged_from);
}

// count must not exceed the size of the last peek(), since staged_from is advanced with no bound.
void GcmOpener::skip(std::size_t count) { state_->staged_from += count; }

Result<void> GcmOpener::finish() {
  State& s = *state_;
  // Bytes behind the decoded item are never read, but they are part of what
  // the tag covers.
  while (!s.failed && s.deciphered < s.ciphertext.size()) s.refill();
  // The staging window is emptied, so peek shows nothing after finish.
  s.staged_from = s.staged_to = 0;
  std::array<std::uint8_t, 16> final_block{};
  int final_written = 0;
  // The expected tag is set just before the final step, which is where GCM compares it. That step
  // writes no plaintext for GCM; the 16-byte array only gives it somewhere to point.
  const bool verified =
      !s.failed &&
      EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), s.tag.data()) == 1 &&
      EVP_DecryptFinal_ex(s.ctx.get(), final_block.data(), &final_written) == 1;
  // The result is kept, so the opener stays failed after a bad tag.
  s.failed = !verified;
  if (!verified) return std::unexpected(decryption_failure(kCipherFailureText));
  return {};
}

Result<Bytes> open_sealed(BytesView key, BytesView sealed, std::size_t max_piece) {
  Result<GcmOpener> opener = GcmOpener::open(key, sealed, max_piece);
  if (!opener) return std::unexpected(std::move(opener).error());
  Bytes plaintext;
  // Reserves the full plaintext size once, before any piece is appended.
  reserve_large(plaintext, opener->remaining());
  while (opener->remaining() > 0) {
    std::expected<BytesView, std::string> piece = opener->next(kCacheStretch);
    // A failed next leaves failed set, so finish below rejects the body instead of returning what
    // was read.
    if (!piece) break;
    plaintext.insert(plaintext.end(), piece->begin(), piece->end());
  }
  if (Result<void> verified = opener->finish(); !verified) {
    // A caller that ignores the failure must not find unauthenticated
    // plaintext anywhere.
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::move(verified).error());
  }
  return plaintext;
}

Result<Bytes> encrypt_aes_gcm_256(SecretBytes key, NonceView nonce, Bytes plaintext) {
  // Size is checked before key length, the order the header documents.
  if (Result<void> ok = check_plaintext_size(plaintext.size()); !ok) return std::unexpected(std::move(ok).error());
  if (key.size() != kKeySize) return std::unexpected(encryption_failure(std::string(kInvalidKeyLengthText)));
  Bytes sealed;
  reserve_large(sealed, kNonceSize + plaintext.size() + kTagSize);
  // The first 12 bytes are room that finish fills with the nonce.
  sealed.resize(kNonceSize);
  sealed.insert(sealed.end(), plaintext.begin(), plaintext.end());
  if (Result<void> ok = seal_in_place(key.view(), nonce, sealed); !ok) return std::unexpected(std::move(ok).error());
  return sealed;
}

// Opens with the default piece size; the SecretBytes parameter owns the key for the length of the
// call.
Result<Bytes> decrypt_aes_gcm_256(SecretBytes key, BytesView ciphertext) { return open_sealed(key.view(), ciphertext); }

}  // namespace solvantrix::capsule
