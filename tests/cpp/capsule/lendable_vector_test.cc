/*
 * Tests LendableVector, a list that can borrow a lender's elements without copying and takes a
 * copy of its own before its first change, leaving the lender untouched. Each change is tried on a
 * fresh lent list, and the test checks which operations keep the list lent: copying it, reading
 * it, or an erase that removes nothing. A last test lends a caller's cells to `Capsule::create`,
 * which copies only the tag lists it must clamp, and checks the sealed bytes equal those of owned
 * cells.
 */
#include "capsule/lendable_vector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/common.h"

namespace solvantrix::capsule {
namespace {

using Numbers = LendableVector<int>;

// After each change the list must own its elements, hold the changed result, and leave the lender
// as it was.
TEST(LendableVector, ALentListShowsTheLendersItemsAndCopiesThemBeforeAnyChange) {
  const std::vector<int> lender = {1, 2, 3, 4};
  // Each change of a lent list, applied to a fresh lent list: the result,
  // with the lender untouched.
  struct Case {
    const char* name;
    void (*change)(Numbers&);
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"own", [](Numbers& l) { l.own()[0] = 9; }, {9, 2, 3, 4}},
      {"push_back", [](Numbers& l) { l.push_back(5); }, {1, 2, 3, 4, 5}},
      {"insert at end", [](Numbers& l) { const std::array<int, 2> more{7, 8}; l.insert(l.end(), more.begin(), more.end()); },
       {1, 2, 3, 4, 7, 8}},
      {"insert in the middle",
       [](Numbers& l) { const std::array<int, 1> more{7}; l.insert(l.begin() + 1, more.begin(), more.end()); },
       {1, 7, 2, 3, 4}},
      {"erase_if", [](Numbers& l) { EXPECT_EQ(erase_if(l, [](int n) { return n % 2 == 0; }), 2U); }, {1, 3}},
      {"resize", [](Numbers& l) { l.resize(2); }, {1, 2}},
      {"clear", [](Numbers& l) { l.clear(); }, {}},
  };
  for (const Case& c : cases) {
    // A fresh lent list per case, so no change carries over to the next.
    Numbers list = Numbers::lent(lender);
    ASSERT_TRUE(list.is_lent()) << c.name;
    // A lent list reads straight from the lender's storage.
    EXPECT_EQ(list.data(), lender.data()) << c.name;
    c.change(list);
    EXPECT_FALSE(list.is_lent()) << c.name;
    EXPECT_EQ(list, c.expected) << c.name;
    EXPECT_EQ(lender, (std::vector<int>{1, 2, 3, 4})) << c.name;
  }
}

TEST(LendableVector, StaysLentUntilItMustChange) {
  const std::vector<int> lender = {1, 2, 3};
  Numbers list = Numbers::lent(lender);
  // Nothing matches, so nothing is copied and the list stays lent.
  EXPECT_EQ(erase_if(list, [](int n) { return n > 3; }), 0U);
  EXPECT_TRUE(list.is_lent());

  // A copy of a lent list is lent too and shares the same lender storage.
  const Numbers copy = list;
  EXPECT_TRUE(copy.is_lent());
  EXPECT_EQ(copy.data(), lender.data());
  EXPECT_EQ(copy, list);
  EXPECT_EQ(copy, lender);
  EXPECT_EQ(list[2], 3);
  EXPECT_EQ(list.front(), 1);
  EXPECT_EQ(list.back(), 3);

  // Nothing to lend is the same as an owned empty list.
  EXPECT_FALSE(Numbers::lent({}).is_lent());
  EXPECT_EQ(Numbers::lent({}), Numbers{});
  EXPECT_FALSE(Numbers(std::vector<int>{1}).is_lent());
}

CapsuleTag tag(std::string name) { return CapsuleTag{std::move(name), TagType::Str, "v", "src", {1, 0, 0}}; }

// The write road's input lent from cells the caller keeps.
std::vector<std::vector<DataElement>> lend(const std::vector<std::vector<DataElement>>& rows) {
  std::vector<std::vector<DataElement>> lent;
  for (const auto& row : rows) {
    auto& cells = lent.emplace_back();
    for (const DataElement& cell : row) {
      cells.push_back(DataElement{CellBytes::lent(cell.data), SpanTagList::lent(cell.tags)});
    }
  }
  return lent;
}

TEST(LentCells, SealToTheSameBytesAsOwnedOnesAndLeaveTheLenderAsItWas) {
  // One span tag within its cell, one past it (clamped), one in an empty
  // cell: only the cells whose tags must change are copied.
  const std::vector<std::vector<DataElement>> cells = {
      {DataElement{Bytes{'a', 'b', 'c'}, {SpanTag{tag("in"), 0, 3}}},
       DataElement{Bytes(5000, 'x'), {SpanTag{tag("past"), 10, 9000}}}},
      {DataElement{Bytes{}, {SpanTag{tag("empty"), 2, 4}}}, DataElement{Bytes{'z'}, {}}},
  };
  const std::vector<std::vector<DataElement>> before = cells;
  const std::vector<Column> columns = {Column{"a", {}, false}, Column{"b", {}, false}};
  const std::array<std::uint8_t, 12> nonce{};
  const Bytes key(32, 7);

  const Capsule owned = Capsule::create({1}, 1, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J", columns, cells, {});
  const Capsule lent = Capsule::create({1}, 1, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J", columns, lend(cells), {});
  // The tag within its cell needs no change and stays lent; the one ending at 9000 is clamped to
  // the cell's 5000 bytes, which forces a copy.
  EXPECT_TRUE(lent.body.rows[0][0].tags.is_lent());
  EXPECT_FALSE(lent.body.rows[0][1].tags.is_lent());
  EXPECT_EQ(lent.body.rows[0][1].tags[0].end, 5000U);
  // The tag in the empty cell must change, so its list was copied too.
  EXPECT_FALSE(lent.body.rows[1][0].tags.is_lent());
  // Cell data are never changed, so they stay lent.
  EXPECT_TRUE(lent.body.rows[0][1].data.is_lent());

  Result<SealedCapsule> sealed_owned = owned.seal(SecretBytes(BytesView(key)), nonce);
  Result<SealedCapsule> sealed_lent = lent.seal(SecretBytes(BytesView(key)), nonce);
  ASSERT_TRUE(sealed_owned && sealed_lent);
  // With the same key and nonce, lent and owned cells seal to identical ciphertext.
  EXPECT_EQ(sealed_owned->body, sealed_lent->body);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    for (std::size_t c = 0; c < cells[r].size(); ++c) {
      // The clamping worked on copies, so the caller's cells still hold their tags as given.
      EXPECT_EQ(cells[r][c].data, before[r][c].data);
      EXPECT_EQ(cells[r][c].tags, before[r][c].tags);
    }
  }
}

}  // namespace
}  // namespace solvantrix::capsule
