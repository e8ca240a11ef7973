// Reads of capsules whose large cells the opener keeps in a CellStore:
// cells shown unchanged are returned as references to that storage, and
// every read gives exactly what it gives without a store.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capsule/cell_store.h"
#include "read_support.h"
#include "session/session_capsule.h"

namespace solvantrix::session {
namespace {

using capsule::Bytes;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using testing::tag;

class RecordingStore final : public capsule::CellStore {
 public:
  std::optional<capsule::StoredCell> store(std::size_t size) override {
    auto storage = std::make_shared<Bytes>(size);
    cells.push_back(storage);
    return capsule::StoredCell{*storage, storage};
  }
  std::vector<std::shared_ptr<Bytes>> cells;
};

DataElement cell(std::size_t size, char fill, std::vector<SpanTag> tags = {}) {
  return DataElement{Bytes(size, static_cast<std::uint8_t>(fill)), std::move(tags)};
}

capsule::Capsule make_capsule(std::vector<std::vector<DataElement>> rows) {
  capsule::Capsule c;
  c.header.domain_id = "dm-AAAAAAAAAAA";
  c.header.capsule_id = "ca-" + std::string(22, 'A');
  c.body.columns = {Column{"big", {}, false}, Column{"small", {}, false}};
  c.body.rows = std::move(rows);
  return c;
}

// Sealed and opened again, its large cells in `store` when one is given.
capsule::CompactCapsule open(const capsule::Capsule& capsule, capsule::CellStore* store) {
  const std::vector<std::uint8_t> key(32, 0x5a);
  const std::array<std::uint8_t, capsule::kNonceSize> nonce{};
  capsule::Result<capsule::SealedCapsule> sealed = capsule.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
  EXPECT_TRUE(sealed);
  capsule::Result<capsule::CompactCapsule> opened =
      capsule::unseal_compact(*sealed, capsule::SecretBytes(capsule::BytesView(key)), "", false, store);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
  return opened ? std::move(*opened) : capsule::CompactCapsule{};
}

// Everything a read returns, as text: cells and their span tags, or the
// failure.
std::string outcome_text(const Result<ProcessedCapsule>& out) {
  if (!out) return out.error().display();
  std::string text;
  for (std::size_t r = 0; r < out->records.size(); ++r) {
    for (std::size_t c = 0; c < out->records.cell_count(r); ++c) {
      text += testing::text_of(out->records.cell(r, c)) + " [";
      for (const std::string& t : testing::span_tag_texts(out->records, r, c)) text += t + " ";
      text += "] ";
    }
    text += "\n";
  }
  return text + "allowed " + std::to_string(out->metadata.allowed_records);
}

TEST(StoredCells, UnchangedOnesAreReturnedAsReferencesAndEveryReadIsAsWithoutAStore) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  const capsule::Capsule capsule = make_capsule({
      {cell(5000, 'a', {SpanTag{tag("token"), 10, 20}}), cell(1, 'x')},    // tokenized: unchanged
      {cell(6000, 'b', {SpanTag{tag("pii"), 0, 3}}), cell(1, 'y')},        // redacted: rendered
      {cell(7000, 'c'), cell(2, 'z', {SpanTag{tag("secret"), 0, 1}})},     // denied record
      {cell(8000, 'd', {SpanTag{tag("public"), 0, 8000}}), cell(0, ' ')},  // allowed
      {cell(4097, 'e', {SpanTag{tag("public"), 4096, 4097}, SpanTag{tag("pii"), 4096, 4097}}), cell(1, 'w')},
  });
  RecordingStore store;
  const capsule::CompactCapsule stored = open(capsule, &store);
  ASSERT_EQ(store.cells.size(), 5u);
  Result<ProcessedCapsule> out = process_capsule(stored, {}, *engine, ReturnedRecords(SpanTagOutput::kReturn));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(outcome_text(out),
            outcome_text(process_capsule(open(capsule, nullptr), {}, *engine, ReturnedRecords(SpanTagOutput::kReturn))));

  const ReturnedRecords& records = out->records;
  ASSERT_EQ(records.size(), 4u);
  struct Expected {
    std::size_t record;
    const Bytes* storage;  // null: rendered into the records' own buffer
  };
  for (const Expected& e : {Expected{0, store.cells[0].get()}, Expected{1, nullptr},
                            Expected{2, store.cells[3].get()}, Expected{3, nullptr}}) {
    const capsule::StoredCell* referred = records.stored_cell(e.record, 0);
    EXPECT_EQ(referred != nullptr, e.storage != nullptr) << e.record;
    if (referred != nullptr) {
      EXPECT_EQ(referred->bytes.data(), e.storage->data()) << e.record;
      EXPECT_EQ(records.cell(e.record, 0).data(), e.storage->data()) << e.record;
    }
    EXPECT_EQ(records.stored_cell(e.record, 1), nullptr) << e.record;
  }
  EXPECT_EQ(testing::span_tag_texts(records, 2, 0), std::vector<std::string>{"public=v@0:8000"});

  // Records of several capsules together keep each reference in its place,
  // and keep the storage alive once the capsules are gone.
  ReturnedRecords together = std::move(out->records);
  {
    RecordingStore second_store;
    Result<ProcessedCapsule> second = process_capsule(open(capsule, &second_store), {}, *engine, std::move(together));
    ASSERT_TRUE(second);
    together = std::move(second->records);
    ASSERT_EQ(together.size(), 8u);
    EXPECT_EQ(together.stored_cell(6, 0)->bytes.data(), second_store.cells[3]->data());
    EXPECT_EQ(together.stored_cell(5, 0), nullptr);
  }
  EXPECT_EQ(testing::text_of(together.cell(6, 0)), std::string(8000, 'd'));
  EXPECT_EQ(testing::text_of(together.cell(4, 0)), std::string(5000, 'a'));
}

TEST(StoredCells, HostileSpanTagsFailOrRenderAsWithoutAStore) {
  std::unique_ptr<PolicyEngine> engine = testing::engine_from_source(testing::policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  // Offsets that a writer that clamps would never store, but a bundle can
  // hold: past the cell, reversed, overlapping.
  const std::vector<std::vector<SpanTag>> cases = {
      {SpanTag{tag("public"), 0, 9000}},
      {SpanTag{tag("public"), 4000, 100}},
      {SpanTag{tag("public"), 6000, 7000}},
      {SpanTag{tag("token"), 0, 3000}, SpanTag{tag("public"), 2000, 5000}},
      {SpanTag{tag("public"), 5000, 5000}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    capsule::Capsule capsule = make_capsule({{cell(5000, 'h'), cell(1, 'i')}});
    // Not through Capsule::create, which would clamp them.
    capsule.body.rows[0][0].tags = cases[i];
    RecordingStore store;
    EXPECT_EQ(outcome_text(process_capsule(open(capsule, &store), {}, *engine, ReturnedRecords(SpanTagOutput::kReturn))),
              outcome_text(process_capsule(open(capsule, nullptr), {}, *engine, ReturnedRecords(SpanTagOutput::kReturn))))
        << i;
  }
}

}  // namespace
}  // namespace solvantrix::session
