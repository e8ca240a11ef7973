/*
 * Tests creating, sealing and unsealing one capsule. create clamps each span tag to its cell. seal
 * encrypts the encoded body with AES-256-GCM and puts the nonce in front, so the sealed length is
 * the encoded length plus 28. unseal decrypts and decodes only the first CBOR item of the
 * plaintext, yet authenticates all of it. Every authentication or length failure gives one cipher
 * error text, and the header is not covered by the tag.
 */
#include "capsule/capsule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::encode;
using testing::failure_text;
using testing::hex;
using testing::to_hex;

constexpr std::array<std::uint8_t, 12> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// 32 bytes, the key length AES-256 requires; the key-length test shows that 31 and 33 are refused.
const Bytes kKey(32, 0x5A);

SecretBytes key() { return SecretBytes(BytesView(kKey)); }

// A string tag named by the caller, with fixed value, source and three trailing numbers, so that
// tags compare equal after a round trip.
CapsuleTag tag(std::string name) { return CapsuleTag{std::move(name), TagType::Str, "v", "src", {1, 2, 3}}; }

SpanTag span(std::uint64_t start, std::uint64_t end) { return SpanTag{tag("s"), start, end}; }

// Two rows of two cells, including an empty cell and a 1000-byte cell, with span tags, one column
// tag and two hook entries, so that every stored field gets encoded.
Capsule sample_capsule() {
  std::vector<Column> columns = {Column{"name", {tag("col")}, false}, Column{"email", {}, true}};
  std::vector<std::vector<DataElement>> rows = {
      {DataElement{{'A', 'd', 'a'}, {span(0, 3)}}, DataElement{{'a', '@', 'b'}, {span(1, 2), span(0, 1)}}},
      {DataElement{{}, {}}, DataElement{Bytes(1000, 0xEE), {}}},
  };
  return Capsule::create(hex("01 02 03"), 77, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J", std::move(columns),
                         std::move(rows), {HookInfo{"classifier", "1.0.0"}, HookInfo{"remote", "2.1.0"}});
}

// create clamps each span to its cell. A start past the end becomes size - 1 and the end becomes
// size ({10,12,15} gives 9 and 10). An end before the start is raised to the start ({10,5,3} gives
// 5 and 5). An empty cell gives 0 and 0.
TEST(CapsuleCreate, ClampsSpanTagsToTheirCells) {
  struct Case {
    std::size_t cell_size;
    std::uint64_t start, end, clamped_start, clamped_end;
  };
  const std::vector<Case> cases = {
      {0, 4, 7, 0, 0},  {10, 2, 5, 2, 5},   {10, 12, 15, 9, 10}, {10, 10, 10, 9, 10},
      {10, 5, 3, 5, 5}, {10, 3, 20, 3, 10}, {1, 0, ~0ULL, 0, 1}, {10, ~0ULL, ~0ULL, 9, 10},
  };
  std::vector<DataElement> row;
  for (const Case& c : cases) row.push_back(DataElement{Bytes(c.cell_size, 'x'), {span(c.start, c.end)}});
  const std::vector<Column> columns = {Column{"c", {CapsuleTag{"t", TagType::Unary, "", "s", {0, 0, 0}}}, false}};
  const Capsule capsule = Capsule::create({}, 0, "dm-", "ca-", columns, {row}, {});
  ASSERT_EQ(capsule.body.rows.size(), 1U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SpanTag& clamped = capsule.body.rows[0][i].tags[0];
    EXPECT_EQ(clamped.start, cases[i].clamped_start) << i;
    EXPECT_EQ(clamped.end, cases[i].clamped_end) << i;
    EXPECT_EQ(capsule.body.rows[0][i].data.size(), cases[i].cell_size);
  }
  EXPECT_EQ(capsule.body.columns[0].tags, columns[0].tags);
  EXPECT_TRUE(capsule.body.capsule_tags.empty());
  EXPECT_TRUE(capsule.body.open_token.empty());
  EXPECT_FALSE(capsule.body.disable_read_logging);
}

// The empty body encodes to 5 bytes, so the sealed body is the 12-byte nonce, 5 bytes of
// ciphertext and a 16-byte tag: 33 bytes.
TEST(CapsuleSeal, EmptyCapsule) {
  const Capsule capsule = Capsule::create({}, 0, "dm-11111111111", "ca-1111111111111111111111", {}, {}, {});
  EXPECT_EQ(to_hex(encode(capsule.body)), "84 80 80 80 80");
  Result<SealedCapsule> sealed = capsule.seal(key(), kNonce);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(sealed->len(), 33U);
  EXPECT_EQ(Bytes(sealed->body.begin(), sealed->body.begin() + 12), Bytes(kNonce.begin(), kNonce.end()));
}

// With a fixed key and nonce, seal returns exactly what encrypt_aes_gcm_256 gives over the encoded
// body. The 28 extra bytes are the 12-byte nonce and the 16-byte tag.
TEST(CapsuleSeal, IsDeterministicAndMatchesTheCipherOverTheEncodedBody) {
  const Capsule capsule = sample_capsule();
  Result<SealedCapsule> first = capsule.seal(key(), kNonce);
  Result<SealedCapsule> second = capsule.seal(key(), kNonce);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  Result<Bytes> reference = encrypt_aes_gcm_256(key(), kNonce, encode(capsule.body));
  ASSERT_TRUE(reference);
  EXPECT_EQ(first->body, SharedBytes(*reference));
  EXPECT_EQ(first->len(), encode(capsule.body).size() + 28);
  EXPECT_EQ(first->header.capsule_id, capsule.header.capsule_id);
  EXPECT_EQ(first->header.encrypted_dek, capsule.header.encrypted_dek);
}

// open_token and disable_read_logging are not read from the sealed data. unseal sets them from its
// arguments, as the second unseal with other values shows.
TEST(CapsuleSeal, RoundTripKeepsEveryStoredField) {
  const Capsule capsule = sample_capsule();
  Result<SealedCapsule> sealed = capsule.seal(key(), kNonce);
  ASSERT_TRUE(sealed) << sealed.error().display();
  Result<Capsule> opened = sealed->unseal(key(), "token-1", /*disable_read_logging=*/true);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(encode(opened->body), encode(capsule.body));
  EXPECT_TRUE(opened->body.capsule_tags.empty());
  ASSERT_EQ(opened->body.rows.size(), 2U);
  EXPECT_EQ(opened->body.rows[1][1].data, Bytes(1000, 0xEE));
  EXPECT_EQ(opened->body.hook_info[1].name, "remote");
  EXPECT_EQ(opened->body.open_token, "token-1");
  EXPECT_TRUE(opened->body.disable_read_logging);
  EXPECT_EQ(opened->header.key_id, 77U);
  EXPECT_EQ(opened->header.domain_id, "dm-A1b2C3d4E5f");

  Result<Capsule> again = sealed->unseal(key(), "", /*disable_read_logging=*/false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.open_token, "");
  EXPECT_FALSE(again->body.disable_read_logging);
}

TEST(CapsuleSeal, KeyLengthFailures) {
  const Capsule capsule = sample_capsule();
  Result<SealedCapsule> sealed = capsule.seal(key(), kNonce);
  ASSERT_TRUE(sealed);
  // Sizes on both sides of 32. Seal and unseal each check the key length before doing anything
  // else and give their own message.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    EXPECT_EQ(failure_text(capsule.seal(SecretBytes(Bytes(size, 1)), kNonce)),
              "failed to encrypt data: Invalid key length for AES-256 GCM")
        << size;
    EXPECT_EQ(failure_text(sealed->unseal(SecretBytes(Bytes(size, 1)), "", false)),
              "failed to decrypt data: Invalid key length for AES-256 GCM")
        << size;
  }
}

TEST(CapsuleUnseal, Failures) {
  const Capsule capsule = sample_capsule();
  Result<SealedCapsule> sealed = capsule.seal(key(), kNonce);
  ASSERT_TRUE(sealed);
  const std::string cipher_failure = "failed to decrypt data: " + std::string(kCipherFailureText);

  auto with_body = [&](Bytes body) {
    SealedCapsule copy = *sealed;
    copy.body = SharedBytes(std::move(body));
    return copy;
  };
  Bytes flipped_ciphertext(sealed->body.begin(), sealed->body.end());
  // Index 40 lies in the ciphertext, after the 12-byte nonce.
  flipped_ciphertext[40] ^= 0x01;
  // Changes the body's first byte, so the decoder fails before the tag is
  // checked: the tag failure must still be what is reported.
  Bytes flipped_first(sealed->body.begin(), sealed->body.end());
  flipped_first[12] ^= 0x40;
  Bytes flipped_tag(sealed->body.begin(), sealed->body.end());
  flipped_tag.back() ^= 0x01;
  Bytes wrong_key = kKey;
  wrong_key[0] ^= 0x01;

  // Every case fails with the same cipher text: a wrong key, changed ciphertext or tag, and bodies
  // too short to hold a nonce and tag (27 is one byte below the minimum of 28).
  const std::vector<std::pair<std::string, Result<Capsule>>> cases = {
      {"wrong key", sealed->unseal(SecretBytes(BytesView(wrong_key)), "", false)},
      {"altered ciphertext", with_body(flipped_ciphertext).unseal(key(), "", false)},
      {"altered tag", with_body(flipped_tag).unseal(key(), "", false)},
      {"altered first byte", with_body(flipped_first).unseal(key(), "", false)},
      {"0 bytes", with_body({}).unseal(key(), "", false)},
      {"11 bytes", with_body(Bytes(11)).unseal(key(), "", false)},
      {"12 bytes", with_body(Bytes(12)).unseal(key(), "", false)},
      {"27 bytes", with_body(Bytes(27)).unseal(key(), "", false)},
  };
  for (const auto& [name, result] : cases) EXPECT_EQ(failure_text(result), cipher_failure) << name;

  // The header is not authenticated.
  SealedCapsule other_header = *sealed;
  other_header.header.key_id = 1;
  other_header.header.capsule_id = "ca-other";
  Result<Capsule> opened = other_header.unseal(key(), "", false);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->header.capsule_id, "ca-other");
}

TEST(CapsuleUnseal, DecodesOnlyTheFirstItemOfThePlaintext) {
  // A valid empty body followed by three extra bytes that do not form a valid item.
  const Bytes body_and_more = testing::concat(hex("84 80 80 80 80"), hex("FF FF 00"));
  Result<Bytes> sealed_body = encrypt_aes_gcm_256(key(), kNonce, body_and_more);
  ASSERT_TRUE(sealed_body);
  SealedCapsule sealed{CapsuleHeader{}, SharedBytes(*sealed_body)};
  Result<Capsule> opened = sealed.unseal(key(), "t", false);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->body.rows.empty());

  // The bytes behind the body are never decoded but still authenticated.
  Bytes altered_trailer = *sealed_body;
  // 12 skips the nonce; plaintext offset 6 falls in the trailer after the 5-byte body, so the tag
  // check catches a change that decoding never sees.
  altered_trailer[12 + 6] ^= 0x01;
  EXPECT_EQ(failure_text(SealedCapsule{CapsuleHeader{}, SharedBytes(altered_trailer)}.unseal(key(), "", false)),
            "failed to decrypt data: " + std::string(kCipherFailureText));

  // A tail longer than the window in which the body is decrypted while it
  // is decoded: the rest is still decrypted for the tag, and a decoding
  // failure stays a decoding failure.
  const Bytes long_tail(200000, 0xC3);
  struct Case {
    std::string_view plaintext;
    Bytes tail;
    std::string_view message;
  };
  // Short bodies give decode errors that name the offset. A valid body with a 200000-byte tail
  // imports, and an invalid one still reports the decode error rather than a cipher failure.
  const std::vector<Case> cases = {
      {"A0", {}, "failed to decode CBOR: invalid type: map, expected array at offset 1"},
      {"83 80 80 80", {},
       "failed to decode CBOR: invalid length 3, expected tuple struct Inner with 4 elements at offset 4"},
      {"", {}, "failed to decode CBOR: unexpected end of input at offset 0"},
      {"84 80 80 80 80", long_tail, "ok"},
      {"A0", long_tail, "failed to decode CBOR: invalid type: map, expected array at offset 1"},
  };
  for (const Case& c : cases) {
    Result<Bytes> body = encrypt_aes_gcm_256(key(), kNonce, testing::concat(hex(c.plaintext), c.tail));
    ASSERT_TRUE(body);
    EXPECT_EQ(failure_text(SealedCapsule{CapsuleHeader{}, SharedBytes(*body)}.unseal(key(), "", false)), c.message)
        << c.plaintext << " and " << c.tail.size() << " bytes";
  }
}

}  // namespace
}  // namespace solvantrix::capsule
