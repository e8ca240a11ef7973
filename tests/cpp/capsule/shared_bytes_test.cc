#include "capsule/shared_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capsule/byte_source.h"
#include "capsule/cbor_reader.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::hex;
using testing::points_into;
using testing::to_hex;

TEST(SharedBytes, SlicesShareTheStorageAndOutliveTheWhole) {
  SharedBytes middle;
  const std::uint8_t* storage = nullptr;
  {
    const SharedBytes whole(hex("00 01 02 03 04"));
    storage = whole.data();
    middle = whole.slice(1, 3);
    EXPECT_EQ(whole.slice(5, 0), SharedBytes());
    EXPECT_NE(whole.slice(1, 2), middle);
  }
  EXPECT_EQ(middle.data(), storage + 1);
  EXPECT_EQ(to_hex(middle.view()), "01 02 03");
  EXPECT_EQ(middle, SharedBytes(hex("01 02 03"))) << "equal by content, wherever stored";
  EXPECT_EQ(to_hex(middle.slice(2, 1).view()), "03");
}

// Reads the first item of `input`, a byte string, as read_shared_byte_string
// does, from a shared source or a plain one.
struct ReadResult {
  std::string bytes_or_error;
  bool shared = false;
};

ReadResult read_shared(const Bytes& input, bool from_shared_source) {
  const SharedBytes storage(input);
  SharedSource shared_source(storage);
  MemorySource memory_source(storage.view());
  CborReader reader = from_shared_source ? CborReader(shared_source) : CborReader(memory_source);
  CborResult<ItemHead> head = reader.read_head();
  if (!head) return {head.error().to_string()};
  CborResult<SharedBytes> bytes = reader.read_shared_byte_string(*head);
  if (!bytes) return {bytes.error().to_string()};
  return {to_hex(bytes->view()), points_into(bytes->data(), storage.data(), storage.size())};
}

TEST(SharedSource, DefiniteByteStringsAreTakenAsSlices) {
  struct Case {
    std::string_view input;
    bool from_shared_source;
    std::string_view bytes;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"43 0A 0B 0C FF", true, "0A 0B 0C", true},
      {"43 0A 0B 0C", false, "0A 0B 0C", false},
      {"5F 41 0A 42 0B 0C FF", true, "0A 0B 0C", false},
      {"40", true, "", false},
  };
  for (const Case& c : cases) {
    const ReadResult result = read_shared(hex(c.input), c.from_shared_source);
    EXPECT_EQ(result.bytes_or_error, c.bytes) << c.input;
    EXPECT_EQ(result.shared, c.shared) << c.input;
  }
  // The reader moves on behind the string.
  const SharedBytes storage(hex("42 0A 0B 01"));
  SharedSource source(storage);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  ASSERT_TRUE(head);
  ASSERT_TRUE(reader.read_shared_byte_string(*head));
  EXPECT_EQ(reader.offset(), 3U);
  EXPECT_EQ(reader.remaining(), 1U);
}

// Reads the byte string at the start of `held`, from a source that stands for
// `length` bytes (those held and possibly more that could not be read), as a
// slice or copied piece by piece.
std::string read_partial(std::string_view held, std::uint64_t length, bool as_slice) {
  SharedSource source(SharedBytes(hex(held)), length, "disk gone");
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  if (!head) return head.error().to_string();
  if (as_slice) {
    CborResult<SharedBytes> bytes = reader.read_shared_byte_string(*head);
    return bytes ? to_hex(bytes->view()) : bytes.error().to_string();
  }
  CborResult<Bytes> bytes = decode_byte_buffer(reader, *head);
  return bytes ? to_hex(*bytes) : bytes.error().to_string();
}

TEST(SharedSource, MissingBytesFail) {
  struct Case {
    std::string_view held;
    std::uint64_t length;
    bool as_slice;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      // Declared lengths are checked against the source's length before use.
      {"45 0A 0B", 3, true, "declared length 5 does not fit in the 2 bytes that remain at offset 1"},
      {"5B 7F FF FF FF FF FF FF FF 00", 10, true,
       "declared length 9223372036854775807 does not fit in the 1 bytes that remain at offset 9"},
      {"45 0A 0B", 5, true, "declared length 5 does not fit in the 4 bytes that remain at offset 1"},
      // Bytes the source stands for but does not hold fail with the reason.
      {"", 4, true, "read failed: disk gone at offset 0"},
      {"45 0A 0B", 6, true, "read failed: disk gone at offset 1"},
      {"45 0A 0B", 6, false, "read failed: disk gone at offset 3"},
      {"42 0A 0B", 6, true, "0A 0B"},
      {"42 0A 0B", 6, false, "0A 0B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_partial(c.held, c.length, c.as_slice), c.expected) << c.held << " of " << c.length;
  }
}

}  // namespace
}  // namespace solvantrix::capsule
