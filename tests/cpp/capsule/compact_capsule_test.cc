/*
 * Checks that the compact decoder of a capsule body behaves exactly like the record decoder:
 * `spelled_out` turns a CompactBody back into a CapsuleBody, so both results can be re-encoded and
 * compared as hex, or their failures compared as text. Fixed inputs and randomly spoiled ones
 * drive both decoders side by side. Further tests cover the compact body's shared span-tag table
 * and totals, and show that `unseal_compact` opens and fails as `SealedCapsule::unseal` does. They
 * also show that long cells land in the opener's CellStore, and that a failed opening wipes the
 * stored cells and the body's texts before their memory is freed.
 */
#include "capsule/compact_capsule.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capsule/aes_gcm.h"
#include "capsule/cbor_record.h"
#include "capsule/cell_store.h"
#include "freed_memory.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::encode;
using testing::FreedTextScan;
using testing::hex;
using testing::to_hex;

// Every tag built here has type Str and the same trailing triple, so two tags are the same exactly
// when their three texts are, which the deduplication test relies on.
CapsuleTag tag(std::string name, std::string value = "v", std::string source = "s") {
  return CapsuleTag{std::move(name), TagType::Str, std::move(value), std::move(source), {1, 2, -3}};
}

// The compact body spelled out again as a CapsuleBody, for comparison.
CapsuleBody spelled_out(const CompactBody& body) {
  // Rows start empty and are rebuilt from the cell cursor; every other field is copied as it
  // stands.
  CapsuleBody out{body.capsule_tags, body.columns, {}, body.hook_info, body.open_token, body.disable_read_logging};
  for (std::size_t r = 0; r < body.row_count(); ++r) {
    std::vector<DataElement>& row = out.rows.emplace_back();
    // The cursor walks one row's cells with `next()`; each span tag carries an index into
    // `body.tags()`, and `at()` turns it back into a full CapsuleTag, throwing on an index out of
    // range.
    CompactBody::CellCursor cell = body.cells(r);
    while (cell.next()) {
      DataElement element{Bytes(cell.data().begin(), cell.data().end()), {}};
      cell.for_each_span_tag([&](const SpanTagRef& ref) {
        element.tags.push_back(SpanTag{body.tags().at(ref.tag), ref.start, ref.end});
      });
      row.push_back(std::move(element));
    }
    // The cursor must visit exactly as many cells as `cell_count` reports for the row.
    EXPECT_EQ(row.size(), body.cell_count(r));
  }
  return out;
}

// "ok" and the body's encoding, or the failure's text: from the record
// decoder, and from the compact one.
std::string as_record(BytesView bytes) {
  CborResult<CapsuleBody> body = decode_first<CapsuleBody>(bytes);
  // Equal strings mean either equal bodies, compared through their encoding, or the very same
  // error text.
  return body ? "ok " + to_hex(encode(*body)) : body.error().to_string();
}
std::string as_compact(BytesView bytes) {
  CborResult<CompactBody> body = decode_first<CompactBody>(bytes);
  // The compact body goes through the same encoder as the record body, so any difference in cells,
  // tags or order shows up in the hex.
  return body ? "ok " + to_hex(encode(spelled_out(*body))) : body.error().to_string();
}

// Covers a cell with two span tags of the same tag, an empty cell, a 5000-byte cell, a
// 300-character tag value, a start offset of the largest 64-bit value, an empty row and one hook
// record.
CapsuleBody sample_body() {
  CapsuleBody body;
  body.capsule_tags = {tag("wide")};
  body.columns = {Column{"a", {tag("col")}, false}, Column{"b", {}, true}};
  body.rows = {
      {DataElement{{'h', 'i'}, {{tag("pii"), 0, 2}, {tag("pii"), 1, 2}}}, DataElement{{}, {}}},
      {DataElement{Bytes(5000, 'x'), {{tag("pii"), 0, 4999}, {tag("long", std::string(300, 'v')), 7, 9}}},
       DataElement{{'z'}, {{tag("pii", "other"), 18446744073709551615ULL, 0}}}},
      {},
  };
  body.hook_info = {HookInfo{"h", "1.0.0"}};
  return body;
}

// Both decoders agree on every input: the same body, or the same failure.
TEST(CompactBody, DecodesAndRefusesWhatTheRecordDecoderDoes) {
  // The first case, the encoder's own output, must decode; the others are named for what they feed
  // both decoders.
  const Bytes sample = encode(sample_body());
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"the encoder's output", sample},
      {"empty body", hex("84 80 80 80 80")},
      {"cells as byte strings, data as an array, indefinite lists and strings, tags in front",
       hex("84 80 81 83 61 63 80 F4 9F 9F 82 83 01 02 03 40 82 5F 41 61 42 62 63 FF 9F 83 85 61 74 01 60 60 43 01 02 "
           "03 00 C1 02 FF FF FF 80")},
      {"an integer where the hook records belong", hex("84 80 80 81 81 82 41 61 81 83 85 61 74 01 60 60 83 01 02 03 00 01 05 80")},
      {"a row that is not a list", hex("84 80 80 81 05 80")},
      {"a cell of three fields", hex("84 80 80 81 81 83 41 61 80 80 80")},
      {"data that is a text", hex("84 80 80 81 81 82 61 61 80 80")},
      {"a negative offset", hex("84 80 80 81 81 82 41 61 81 83 85 61 74 01 60 60 83 01 02 03 20 01 80")},
      {"a tag type out of range", hex("84 80 80 81 81 82 41 61 81 83 85 61 74 07 60 60 83 01 02 03 00 01 80")},
      {"a cell longer than the input", hex("84 80 80 81 81 82 5A 00 01 00 00 61 80 80")},
      {"input that ends inside a cell", Bytes(sample.begin(), sample.begin() + 60)},
      {"a body of three fields", hex("83 80 80 80")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_compact(c.bytes), as_record(c.bytes)) << c.name;
  }
  // Agreement alone would also hold if both decoders failed, so the encoder's output must really
  // decode.
  EXPECT_TRUE(as_compact(sample).starts_with("ok ")) << as_compact(sample);
}

// Bodies spoiled at random, byte by byte: whatever the record decoder makes
// of them, the compact one makes too.
TEST(CompactBody, AgreesWithTheRecordDecoderOnSpoiledBodies) {
  const Bytes sample = encode(sample_body());
  // A fixed seed makes every round, and so every failure, reproducible.
  std::mt19937 rng(3);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = sample;
    // One to three spoils per round, each one overwriting, deleting or inserting a single random
    // byte; the sample is far too long to be emptied by three deletions.
    for (int spoils = 1 + static_cast<int>(rng() % 3); spoils > 0; --spoils) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
      }
    }
    const std::string expected = as_record(bytes);
    // Stops at the first disagreement and prints the whole spoiled input so that it can be
    // replayed as a fixed case.
    ASSERT_EQ(as_compact(bytes), expected) << to_hex(bytes);
    decoded += expected.starts_with("ok ") ? 1 : 0;
  }
  // Spoils that land inside cell data or texts still decode, so at least 100 of the 3000 rounds
  // must succeed; this keeps the test from passing on failures alone.
  EXPECT_GT(decoded, 100);
}

TEST(CompactBody, KeepsEachDistinctSpanTagOnce) {
  const CapsuleBody body = sample_body();
  // Ordering is what the asserts below check: the table holds each distinct tag once, in order of
  // first appearance.
  CborResult<CompactBody> compact = decode_first<CompactBody>(encode(body));
  ASSERT_TRUE(compact) << compact.error().to_string();
  // pii (four times), the long one, and pii of another value.
  ASSERT_EQ(compact->tags().size(), 3u);
  EXPECT_EQ(compact->tags()[0], tag("pii"));
  EXPECT_EQ(compact->tags()[1], tag("long", std::string(300, 'v')));
  EXPECT_EQ(compact->tags()[2], tag("pii", "other"));
  // Cell (1, 1) is the one-byte 'z' cell, whose only span tag is pii with the other value, the
  // third table entry, index 2.
  const CompactBody::Cell cell = compact->cell(1, 1);
  EXPECT_EQ(Bytes(cell.data.begin(), cell.data.end()), body.rows[1][1].data);
  ASSERT_EQ(cell.span_tags.size(), 1u);
  EXPECT_EQ(cell.span_tags[0].tag, 2u);
  EXPECT_EQ(cell.span_tags[0].start, 18446744073709551615ULL);
  // Four cells, since the empty third row adds none; five span tags, counting repeats; data of 2 +
  // 0 + 5000 + 1 = 5003 bytes.
  EXPECT_EQ(compact->total_cells(), 4u);
  EXPECT_EQ(compact->total_span_tags(), 5u);
  EXPECT_EQ(compact->data_size(), 5003u);
}

TEST(UnsealCompact, OpensWhatUnsealOpensAndFailsAsItFails) {
  // The two keys differ only in their first byte.
  const std::array<std::uint8_t, 32> key{7};
  const std::array<std::uint8_t, 32> other_key{8};
  const std::array<std::uint8_t, kNonceSize> nonce{1, 2, 3};
  Capsule capsule{CapsuleHeader{{1, 2}, 5, "dm-AAAAAAAAAAA", "ca-AAAAAAAAAAAAAAAAAAAAAA"}, sample_body()};
  capsule.body.open_token.clear();
  Result<SealedCapsule> sealed = capsule.seal(SecretBytes(BytesView(key)), nonce);
  ASSERT_TRUE(sealed);

  // The open token and the read-logging flag are passed to the opener and come back set on the
  // body.
  Result<CompactCapsule> compact = unseal_compact(*sealed, SecretBytes(BytesView(key)), "ot", true);
  ASSERT_TRUE(compact) << compact.error().display();
  EXPECT_EQ(compact->header.capsule_id, capsule.header.capsule_id);
  EXPECT_EQ(compact->body.open_token, "ot");
  EXPECT_TRUE(compact->body.disable_read_logging);
  EXPECT_EQ(encode(spelled_out(compact->body)), encode(capsule.body));

  SealedCapsule tampered = *sealed;
  Bytes body(tampered.body.begin(), tampered.body.end());
  // Flipping one bit of the ciphertext must make authentication fail.
  body[40] ^= 1;
  tampered.body = SharedBytes(std::move(body));
  // A body that is not a capsule body, sealed correctly.
  Result<Bytes> not_a_body = encrypt_aes_gcm_256(SecretBytes(BytesView(key)), nonce, hex("83 80 80 80"));
  ASSERT_TRUE(not_a_body);
  const SealedCapsule undecodable{sealed->header, SharedBytes(std::move(*not_a_body))};
  struct Case {
    std::string name;
    const SealedCapsule* sealed;
    BytesView key;
  };
  const std::vector<Case> cases = {{"wrong key", &*sealed, other_key},
                                   {"altered ciphertext", &tampered, key},
                                   {"short key", &*sealed, BytesView(key).first(31)},
                                   {"not a body", &undecodable, key}};
  for (const Case& c : cases) {
    Result<CompactCapsule> opened = unseal_compact(*c.sealed, SecretBytes(c.key), "", false);
    Result<Capsule> expected = c.sealed->unseal(SecretBytes(c.key), "", false);
    ASSERT_FALSE(opened) << c.name;
    ASSERT_FALSE(expected) << c.name;
    // Both openers must fail, and with the same displayed error.
    EXPECT_EQ(opened.error().display(), expected.error().display()) << c.name;
  }
}

// Storage of its own for each cell, kept to look at afterwards; refuses
// when `refuse` is set.
class RecordingStore final : public CellStore {
 public:
  // Every requested size is recorded, even when refusing; new storage is filled with 0xEE so the
  // test can tell bytes the opener wrote or zeroed from untouched ones.
  std::optional<StoredCell> store(std::size_t size) override {
    asked.push_back(size);
    if (refuse) return std::nullopt;
    auto storage = std::make_shared<Bytes>(size, 0xEE);
    // The store keeps a shared owner of each block so its bytes can still be inspected after the
    // capsule that uses it is gone.
    cells.push_back(storage);
    return StoredCell{*storage, storage};
  }
  bool refuse = false;
  std::vector<std::size_t> asked;
  std::vector<std::shared_ptr<Bytes>> cells;
};

Result<SealedCapsule> seal_body(CapsuleBody body) {
  // Callers open with a 32-byte key whose first byte is 7, built the same way.
  static const std::array<std::uint8_t, 32> key{7};
  const std::array<std::uint8_t, kNonceSize> nonce{4};
  return Capsule{CapsuleHeader{{1}, 5, "dm-AAAAAAAAAAA", "ca-AAAAAAAAAAAAAAAAAAAAAA"}, std::move(body)}.seal(
      SecretBytes(BytesView(key)), nonce);
}

TEST(UnsealCompact, PutsCellsLongerThanAPackedCellIntoTheOpenersStore) {
  CapsuleBody body = sample_body();
  // Cells of 4096 bytes stay packed, while the 4097-byte one and the 100000-byte one are handed to
  // the store.
  body.rows.push_back({DataElement{Bytes(4096, 'a'), {}}, DataElement{Bytes(4097, 'b'), {{tag("pii"), 1, 2}}}});
  body.rows.push_back({DataElement{Bytes(100000, 'c'), {}}, DataElement{{'d'}, {}}});
  Result<SealedCapsule> sealed = seal_body(body);
  ASSERT_TRUE(sealed);
  RecordingStore store;
  Result<CompactCapsule> opened =
      unseal_compact(*sealed, SecretBytes(BytesView(std::array<std::uint8_t, 32>{7})), "", false, &store);
  ASSERT_TRUE(opened) << opened.error().display();
  // Requests come in row order, so the sample's 5000-byte cell comes first.
  EXPECT_EQ(store.asked, (std::vector<std::size_t>{5000, 4097, 100000}));
  EXPECT_EQ(encode(spelled_out(opened->body)), encode(body));
  // `data_size` counts only packed bytes: "hi", 'z', the 4096-byte cell and 'd', giving 2 + 1 +
  // 4096 + 1 = 4100.
  EXPECT_EQ(opened->body.data_size(), 2u + 1u + 4096u + 1u);
  // The stored cells are read from the store's storage, the others not.
  std::vector<const std::uint8_t*> stored;
  for (std::size_t r = 0; r < opened->body.row_count(); ++r) {
    CompactBody::CellCursor cell = opened->body.cells(r);
    while (cell.next()) {
      // A packed cell has no stored block.
      if (cell.stored() == nullptr) continue;
      EXPECT_EQ(cell.data().data(), cell.stored()->bytes.data());
      stored.push_back(cell.data().data());
    }
  }
  ASSERT_EQ(stored.size(), 3u);
  // The cursor reads each stored cell straight from the block the store handed out, in the same
  // order.
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], store.cells[i]->data());
}

TEST(UnsealCompact, StoredCellsFailAsTheRestDoes) {
  const std::array<std::uint8_t, 32> key{7};
  CapsuleBody body;
  body.columns = {Column{"c", {}, false}};
  // A single 8000-byte cell, long enough to go to the store.
  body.rows = {{DataElement{Bytes(8000, 's'), {}}}};
  Result<SealedCapsule> sealed = seal_body(body);
  ASSERT_TRUE(sealed);

  // A body whose tag does not verify leaves nothing readable in the store.
  Bytes altered(sealed->body.begin(), sealed->body.end());
  altered[altered.size() - 1] ^= 1;
  const SealedCapsule tampered{sealed->header, SharedBytes(std::move(altered))};
  RecordingStore wiped;
  Result<CompactCapsule> refused = unseal_compact(tampered, SecretBytes(BytesView(key)), "", false, &wiped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CapsuleErrorKind::DecryptionFailure);
  ASSERT_EQ(wiped.cells.size(), 1u);
  // The store filled the block with 0xEE and decryption wrote 's' bytes into it, so an all-zero
  // block shows the opener wiped it after authentication failed.
  EXPECT_EQ(*wiped.cells[0], Bytes(8000, 0));

  // A store without room fails the opening as a failure to get memory.
  RecordingStore full;
  full.refuse = true;
  Result<CompactCapsule> no_room = unseal_compact(*sealed, SecretBytes(BytesView(key)), "", false, &full);
  ASSERT_FALSE(no_room);
  // The store's refusal surfaces as a decode failure that carries the text of ENOMEM.
  EXPECT_EQ(no_room.error().kind, CapsuleErrorKind::CBORDecodeFailed);
  EXPECT_NE(no_room.error().message.find("read failed: Cannot allocate memory"), std::string::npos)
      << no_room.error().message;

  // A declared length beyond the body is refused before any storage is
  // asked for: a cell of 2^40 bytes, declared in a body of a few.
  Result<Bytes> lying = encrypt_aes_gcm_256(SecretBytes(BytesView(key)), std::array<std::uint8_t, kNonceSize>{5},
                                            hex("84 80 81 83 61 63 80 F4 81 81 82 5B 00 00 01 00 00 00 00 00 80 80"));
  ASSERT_TRUE(lying);
  RecordingStore untouched;
  Result<CompactCapsule> too_long = unseal_compact(SealedCapsule{sealed->header, SharedBytes(std::move(*lying))},
                                                   SecretBytes(BytesView(key)), "", false, &untouched);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message.find("does not fit"), std::string::npos) << too_long.error().message;
  // The declared length is checked against the remaining plaintext before `store()` is called, so
  // the store never sees the oversized request.
  EXPECT_TRUE(untouched.asked.empty());
}

// Tag values, column names and the like can be personal data as much as the
// cells are: a body whose tag fails to verify, once all of it has been
// decoded (a stored cell, span tags), leaves none of its texts behind in
// the memory it frees.
TEST(UnsealCompact, AFailedOpenLeavesNoTextOfTheBodyInFreedMemory) {
  // In sanitizer builds `freed_memory_seen()` is false and no freed block is inspected, so the
  // test cannot see anything.
  if (!testing::freed_memory_seen()) GTEST_SKIP() << "the sanitizer's allocator takes the place of the seam";
  // Each longer than a string holds in place, so that each has a block of
  // its own.
  const std::vector<std::string> texts = {
      "span tag name 61c7e2a4d05b", "span tag value 61c7e2a4d05b", "span tag source 61c7e2a4d05b",
      "capsule-wide value 61c7e2a4d05b", "column name 61c7e2a4d05b", "column tag value 61c7e2a4d05b",
      "hook name 61c7e2a4d05b"};
  CapsuleBody body;
  // Each text sits in a different part of the body: capsule tags, column name, column tag, a span
  // tag's three texts, and the hook record.
  body.capsule_tags = {tag("wide", texts[3])};
  body.columns = {Column{texts[4], {tag("col", texts[5])}, false}};
  // The 8000-byte first row makes the opener use the store, and the second row adds span tags, so
  // the whole body is decoded before the tag check fails.
  body.rows = {{DataElement{Bytes(8000, 's'), {}}},
               {DataElement{{'h', 'i'}, {{tag(texts[0], texts[1], texts[2]), 0, 2}}}}};
  body.hook_info = {HookInfo{texts[6], "1.0.0"}};
  const std::array<std::uint8_t, 32> key{7};
  Result<SealedCapsule> sealed = seal_body(body);
  ASSERT_TRUE(sealed);
  Bytes altered(sealed->body.begin(), sealed->body.end());
  altered[altered.size() - 1] ^= 1;
  const SealedCapsule tampered{sealed->header, SharedBytes(std::move(altered))};

  {
    RecordingStore store;
    // The scan lives only within this block; one scan may run at a time, so the second block opens
    // a new one after this one is destroyed.
    const FreedTextScan scan(texts);
    Result<CompactCapsule> refused = unseal_compact(tampered, SecretBytes(BytesView(key)), "", false, &store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CapsuleErrorKind::DecryptionFailure);
    // Zero for every text means each heap block that held one was wiped before it was freed.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(scan.found(i), 0u) << texts[i];
  }
  // The scan sees these texts where they are left: a body that verified is
  // not wiped when it goes.
  {
    RecordingStore store;
    const FreedTextScan scan(texts);
    ASSERT_TRUE(unseal_compact(*sealed, SecretBytes(BytesView(key)), "", false, &store));
    // Here every count must be above zero, which shows the scan does find these texts and that the
    // zero counts above mean something.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_GT(scan.found(i), 0u) << texts[i];
  }
}

}  // namespace
}  // namespace solvantrix::capsule
