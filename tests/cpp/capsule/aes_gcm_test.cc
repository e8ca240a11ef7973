/*
 * Tests the AES-256-GCM helpers, whose sealed form is the 12-byte nonce, the ciphertext and the
 * tag, in that order. A published vector pins the one-shot encrypt and decrypt functions, and the
 * in-place and piecewise paths (seal_in_place, open_sealed, GcmOpener) must give byte-identical
 * results for any piece size. Further tests fix the plaintext size limit, the error texts for bad
 * keys, tampered or short inputs, and the rule that GcmOpener only reports tampering when finish
 * is called. The last test checks that SecretBytes moves its buffer rather than copying it.
 */
#include "capsule/aes_gcm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capsule/aes_gcm_stream.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::hex;

// The published AES-256-GCM test case with a 96-bit nonce and no associated
// data (test case 15 of the GCM submission).
const Bytes kKey = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::array<std::uint8_t, 12> kNonce = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const Bytes kPlaintext = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
    "637b391aafd255");
// 12 nonce bytes plus 64 ciphertext bytes plus the 16-byte tag give 92 bytes.
const Bytes kSealed =
    testing::concat(Bytes(kNonce.begin(), kNonce.end()), hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2"
                                                             "555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
                                                             "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"));

// Every byte is 0x42; only the size varies, so the same helper gives valid 32-byte keys and keys
// of wrong lengths.
SecretBytes key_of(std::size_t size) { return SecretBytes(Bytes(size, 0x42)); }

TEST(AesGcm, MatchesThePublishedVector) {
  Result<Bytes> sealed = encrypt_aes_gcm_256(SecretBytes(BytesView(kKey)), kNonce, kPlaintext);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(*sealed, kSealed);
  Result<Bytes> opened = decrypt_aes_gcm_256(SecretBytes(BytesView(kKey)), kSealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, kPlaintext);
}

TEST(AesGcm, EmptyPlaintextGivesNonceAndTagOnly) {
  Result<Bytes> sealed = encrypt_aes_gcm_256(key_of(32), kNonce, {});
  ASSERT_TRUE(sealed);
  // With no plaintext nothing lies between nonce and tag, which makes nonce plus tag the shortest
  // input that decryption can accept.
  EXPECT_EQ(sealed->size(), kNonceSize + kTagSize);
  Result<Bytes> opened = decrypt_aes_gcm_256(key_of(32), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, PiecewiseProcessingMatchesOneShot) {
  // Large bodies go to the cipher in pieces; piece boundaries off the block
  // size must not change a byte.
  Bytes plaintext(1000);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
  Result<Bytes> reference = encrypt_aes_gcm_256(key_of(32), kNonce, plaintext);
  ASSERT_TRUE(reference);
  // 1 and 7 split blocks, 16 matches the AES block, 999 leaves a one-byte last piece, and 1000
  // handles the body in one piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{999}, std::size_t{1000}}) {
    // The buffer holds kNonceSize zero bytes ahead of the plaintext; after sealing in place it
    // must equal the one-shot output, nonce and tag included.
    Bytes buffer = testing::concat(Bytes(kNonceSize), plaintext);
    ASSERT_TRUE(seal_in_place(key_of(32).view(), kNonce, buffer, piece));
    EXPECT_EQ(buffer, *reference) << piece;
    Result<Bytes> opened = open_sealed(key_of(32).view(), *reference, piece);
    ASSERT_TRUE(opened) << piece;
    EXPECT_EQ(*opened, plaintext) << piece;
  }
}

TEST(AesGcm, SizeLimitIs64GiBMinus256) {
  // 64 GiB is 68719476736 bytes; 256 less is 68719476480, the first size refused, so 68719476479
  // is the largest accepted.
  EXPECT_TRUE(check_plaintext_size(68719476479ULL));
  const Result<void> refused = check_plaintext_size(68719476480ULL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "failed to encrypt data: Plaintext exceeds maximum encryption size");
}

TEST(AesGcm, EncryptionFailures) {
  // A 16-byte key, valid for AES-128, is refused like the others: only 32 bytes are accepted.
  for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
    Result<Bytes> sealed = encrypt_aes_gcm_256(key_of(size), kNonce, kPlaintext);
    ASSERT_FALSE(sealed) << size;
    EXPECT_EQ(sealed.error().display(), "failed to encrypt data: Invalid key length for AES-256 GCM") << size;
  }
}

TEST(AesGcm, DecryptionFailuresGiveNoPlaintext) {
  // Every tampering and every too-short input gives this same text, so a failed open does not tell
  // the caller which part was wrong.
  const std::string cipher_failure = "failed to decrypt data: " + std::string(kCipherFailureText);
  Bytes flipped_ciphertext = kSealed;
  // Byte 20 lies past the 12-byte nonce, inside the ciphertext.
  flipped_ciphertext[20] ^= 1;
  Bytes flipped_tag = kSealed;
  flipped_tag.back() ^= 0x80;
  Bytes flipped_nonce = kSealed;
  flipped_nonce[0] ^= 1;
  Bytes wrong_key = kKey;
  wrong_key[31] ^= 1;
  struct Case {
    std::string name;
    Bytes key;
    Bytes sealed;
    std::string expected;
  };
  // 0, 11, 12 and 27 bytes are all shorter than nonce plus tag; 28 zero bytes pass the length
  // check and fail only on the tag.
  const std::vector<Case> cases = {
      {"altered ciphertext", kKey, flipped_ciphertext, cipher_failure},
      {"altered tag", kKey, flipped_tag, cipher_failure},
      {"altered nonce", kKey, flipped_nonce, cipher_failure},
      {"wrong key", wrong_key, kSealed, cipher_failure},
      {"0 bytes", kKey, {}, cipher_failure},
      {"11 bytes", kKey, Bytes(11), cipher_failure},
      {"12 bytes", kKey, Bytes(12), cipher_failure},
      {"27 bytes", kKey, Bytes(27), cipher_failure},
      {"28 bytes of zeros", kKey, Bytes(28), cipher_failure},
      {"31-byte key", Bytes(31, 1), kSealed, "failed to decrypt data: Invalid key length for AES-256 GCM"},
      {"33-byte key", Bytes(33, 1), kSealed, "failed to decrypt data: Invalid key length for AES-256 GCM"},
      // The length of the body is looked at before the key's.
      {"short body and bad key", Bytes(31, 1), Bytes(5), cipher_failure},
  };
  for (const Case& c : cases) {
    Result<Bytes> opened = decrypt_aes_gcm_256(SecretBytes(BytesView(c.key)), c.sealed);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display(), c.expected) << c.name;
  }
}

TEST(GcmOpener, ReadsIntoTheCallersBufferPastWhatIsStaged) {
  // The published plaintext (64 bytes) in pieces of 7: three bytes read
  // through the staging buffer leave four staged; the next 50 go straight
  // into the caller's buffer, the rest through the staging buffer again.
  Result<GcmOpener> opener = GcmOpener::open(kKey, kSealed, /*max_piece=*/7);
  ASSERT_TRUE(opener);
  Bytes read;
  std::expected<BytesView, std::string> first = opener->next(3);
  ASSERT_TRUE(first);
  read.insert(read.end(), first->begin(), first->end());
  Bytes middle(50);
  ASSERT_TRUE(opener->read_into(middle));
  read.insert(read.end(), middle.begin(), middle.end());
  // 64 plaintext bytes less 3 and 50 already read leave 11.
  EXPECT_EQ(opener->remaining(), 11u);
  Bytes too_many(12);
  // Asking for 12 bytes when 11 remain is refused instead of returning a short read.
  EXPECT_FALSE(opener->read_into(too_many));
  while (opener->remaining() > 0) {
    // next may return fewer bytes than asked for, so the loop runs until remaining() reaches zero.
    std::expected<BytesView, std::string> piece = opener->next(100);
    ASSERT_TRUE(piece);
    read.insert(read.end(), piece->begin(), piece->end());
  }
  // finish is where the tag is checked; reading all the plaintext does not verify it.
  EXPECT_TRUE(opener->finish());
  EXPECT_EQ(read, kPlaintext);

  // Altered ciphertext read this way still fails to verify.
  Bytes altered = kSealed;
  // Byte 30 lies inside the ciphertext; the full read still succeeds and only finish reports the
  // failure, so plaintext read before finish must not be relied on.
  altered[30] ^= 1;
  Result<GcmOpener> spoiled = GcmOpener::open(kKey, altered);
  ASSERT_TRUE(spoiled);
  Bytes all(kPlaintext.size());
  ASSERT_TRUE(spoiled->read_into(all));
  EXPECT_FALSE(spoiled->finish());
}

TEST(SecretBytes, MovesWithoutCopyingAndEmptiesTheSource) {
  Bytes raw(32, 9);
  const std::uint8_t* buffer = raw.data();
  SecretBytes key(std::move(raw));
  // The key keeps the moved vector's buffer, so no copy of the secret is left behind in freed
  // memory.
  EXPECT_EQ(key.view().data(), buffer);
  SecretBytes moved(std::move(key));
  EXPECT_EQ(moved.view().data(), buffer);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(moved.size(), 32U);
}

}  // namespace
}  // namespace solvantrix::capsule
