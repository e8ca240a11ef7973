/*
 * Tests the CBOR codec in three parts: the writer (shortest-form heads, counting mode, observers
 * that take output in fixed stretches, fixed-size buffers), the reader (refusing malformed input,
 * a nesting limit, stopping right after one item on several kinds of source), and the decoders for
 * generic values and typed fields. Every decode starts the same way: a CborReader is built over a
 * ByteSource, read_head is called, and the head it returns goes to a decoder that reads the rest
 * of the item. The helpers generic_decode and decode_with do those steps and turn each outcome
 * into a short string or result that the tests can compare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capsule/byte_source.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_record.h"
#include "capsule/common.h"
#include "capsule/cbor_value.h"
#include "capsule/cbor_writer.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::hex;
using testing::to_hex;

// Decodes one item of any kind; "ok" or the codec's description.
std::string generic_decode(BytesView bytes) {
  MemorySource source(bytes);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  // A failure while reading the head is reported in the same text form as a decoder failure, so
  // the error table below covers head errors as well as body errors.
  if (!head) return head.error().to_string();
  CborResult<CborValue> value = decode_value(reader, *head);
  return value ? "ok" : value.error().to_string();
}

// Applies one typed field decoder to the first item of `bytes`.
template <class Decoder>
auto decode_with(Decoder decoder, BytesView bytes) -> decltype(decoder(std::declval<CborReader&>(), ItemHead{})) {
  MemorySource source(bytes);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  // The head's error is rewrapped with std::unexpected so it converts into the decoder's own
  // CborResult type.
  if (!head) return std::unexpected(head.error());
  return decoder(reader, *head);
}

// Builds depth one-element array heads (0x81) closed by an empty array (0x80), which makes depth +
// 1 arrays in all; for example, depth 2 gives 81 81 80, three levels.
Bytes nested_arrays(int depth) {
  Bytes bytes(static_cast<std::size_t>(depth), 0x81);
  bytes.push_back(0x80);
  return bytes;
}

TEST(CborWriter, WritesShortestFormIntegersAndLengths) {
  // Each value takes the smallest head that holds it: 23 still fits in the initial byte, 24 needs
  // a one-byte argument (18 18), and a negative n is written as -1 - n, so -25 becomes argument 24
  // (38 18) and the int64 minimum becomes 2^63 - 1 (3B 7F FF ...).
  const std::vector<std::pair<std::int64_t, std::string_view>> signed_cases = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65535, "19 FF FF"},
      {65536, "1A 00 01 00 00"},
      {4294967295, "1A FF FF FF FF"},
      {4294967296, "1B 00 00 00 01 00 00 00 00"},
      {-1, "20"},
      {-24, "37"},
      {-25, "38 18"},
      {-2147483648, "3A 7F FF FF FF"},
      {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
  };
  for (const auto& [value, expected] : signed_cases) {
    Bytes out;
    CborWriter writer(out);
    writer.signed_integer(value);
    EXPECT_EQ(to_hex(out), expected) << value;
  }
  Bytes out;
  CborWriter writer(out);
  writer.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  // A 24-byte string no longer fits its length in the initial byte, so its head is 58 18; the
  // first 12 bytes checked are the 9-byte integer, that 2-byte head and the first data byte.
  writer.byte_string(Bytes(24, 0));
  EXPECT_EQ(to_hex(BytesView(out).first(12)), "1B FF FF FF FF FF FF FF FF 58 18 00");
}

TEST(CborWriter, CountingWriterAgreesWithRealWriter) {
  Bytes out;
  CborWriter writer(out);
  // The counting writer gets the same calls as the real one and must report the same size without
  // a buffer, including the 3-byte head (59 01 2C) of the 300-byte string and the 6 UTF-8 bytes of
  // the text.
  CborWriter counter = CborWriter::counting();
  for (CborWriter* w : {&writer, &counter}) {
    w->array_header(3);
    w->text_string("h\xC3\xA9llo");
    w->byte_string(Bytes(300, 7));
    w->boolean(false);
  }
  EXPECT_EQ(counter.size(), out.size());
  EXPECT_EQ(writer.size(), out.size());
}

// Records what it is told and marks every byte, to show that each byte of
// output is handed over exactly once and can be changed in place.
class RecordingObserver final : public OutputObserver {
 public:
  void on_output(std::span<std::uint8_t> stretch) override {
    sizes.push_back(stretch.size());
    // Flipping each byte makes a double hand-over visible, because a byte flipped twice would come
    // back unchanged and fail the comparison at the end.
    for (std::uint8_t& b : stretch) b ^= 0xFF;
  }
  std::vector<std::size_t> sizes;
};

TEST(CborWriter, ObserverSeesEveryStretchOnce) {
  Bytes plain;
  Bytes observed = {0xAA, 0xBB};  // written before observing: left alone
  CborWriter reference(plain);
  CborWriter writer(observed);
  RecordingObserver observer;
  // With a stretch of 5, the 18 bytes written (82, 4C plus 12, 63 plus abc) reach the observer as
  // three full stretches of 5. The last 3 bytes stay with the writer.
  writer.observe(observer, 5);
  for (CborWriter* w : {&reference, &writer}) {
    w->array_header(2);
    w->byte_string(Bytes(12, 0x11));
    w->text_string("abc");
  }
  EXPECT_EQ(observer.sizes, (std::vector<std::size_t>{5, 5, 5}));
  std::span<std::uint8_t> tail = writer.unobserved();
  EXPECT_EQ(tail.size(), plain.size() - 15);
  // The caller flips the unobserved tail itself so that the whole output can be compared, byte for
  // byte, with the flipped reference.
  for (std::uint8_t& b : tail) b ^= 0xFF;
  ASSERT_EQ(observed.size(), plain.size() + 2);
  EXPECT_EQ(observed[0], 0xAA);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(observed[i + 2], plain[i] ^ 0xFF) << i;
}

// Also takes over copies, marking the bytes as it puts them in place.
class CopyingObserver final : public OutputObserver {
 public:
  void on_output(std::span<std::uint8_t> stretch) override {
    calls.push_back("output " + std::to_string(stretch.size()));
    for (std::uint8_t& b : stretch) b ^= 0xFF;
  }
  void on_copy(std::span<std::uint8_t> stretch, BytesView source) override {
    calls.push_back("copy " + std::to_string(stretch.size()));
    // The destination is filled from the source, flipped, so the check at the end shows that these
    // bytes came through on_copy.
    for (std::size_t i = 0; i < stretch.size(); ++i) stretch[i] = source[i] ^ 0xFF;
  }
  std::vector<std::string> calls;
};

TEST(CborWriter, IntoAFixedBufferLongStringsReachTheObserverWithTheirSource) {
  Bytes plain;
  CborWriter reference(plain);
  auto write = [](CborWriter& w) {
    w.array_header(3);
    w.byte_string(Bytes(12, 0x11));  // a stretch or more: copied by the observer
    w.text_string("abc");            // gathered into stretches
    w.text_string("defgh");  // exactly a stretch
    w.boolean(true);
  };
  write(reference);
  // plain is 25 bytes: 83, 4C plus 12, 63 plus abc, 65 plus defgh, and F5. fixed has one more byte
  // beyond the writer's span, which acts as a sentinel.
  Bytes fixed(plain.size() + 1, 0x00);
  CborWriter writer(std::span<std::uint8_t>(fixed).first(plain.size()));
  CopyingObserver observer;
  writer.observe(observer, 5);
  write(writer);
  // The heads first, then the string in stretches; short pieces once a
  // stretch is full; the last, short stretch is left to the caller.
  EXPECT_EQ(observer.calls,
            (std::vector<std::string>{"output 2", "copy 5", "copy 5", "copy 2", "output 5", "copy 5"}));
  // The calls cover 2 + 5 + 5 + 2 + 5 + 5 = 24 bytes, which leaves only the final F5 unobserved.
  EXPECT_EQ(writer.unobserved().size(), 1U);
  for (std::uint8_t& b : writer.unobserved()) b ^= 0xFF;
  EXPECT_EQ(writer.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(fixed[i], plain[i] ^ 0xFF) << i;
  EXPECT_EQ(fixed.back(), 0x00) << "nothing written beyond the buffer";

  // Output that does not fit is dropped, not written past the end.
  Bytes small(4, 0x00);
  CborWriter overflowing(std::span<std::uint8_t>(small).first(3));
  write(overflowing);
  // size reports the full 25 bytes even though only 3 fit, and the byte after the span stays zero.
  EXPECT_EQ(overflowing.size(), plain.size());
  EXPECT_EQ(small[3], 0x00);
}

TEST(CborReader, RejectsMalformedAndHostileInput) {
  // Offsets are where the reader stood when it failed, usually just past the offending head.
  // Declared lengths are checked against the bytes that remain, and A1 01 fails with one byte left
  // because a map entry needs both a key and a value.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "unexpected end of input at offset 0"},
      {"19 01", "unexpected end of input at offset 1"},
      {"1C", "reserved additional information 28 in initial byte at offset 1"},
      {"1F", "indefinite length is not allowed for major type 0 at offset 1"},
      {"DF", "indefinite length is not allowed for major type 6 at offset 1"},
      {"F8 10", "invalid two-byte simple value 16 at offset 2"},
      {"FF", "unexpected break at offset 1"},
      {"C6 FF", "a tag in front of a break at offset 2"},
      {"62 C3 28", "invalid UTF-8 in text string: invalid utf-8 sequence of 1 bytes from index 0 at offset 3"},
      {"7F 61 C3 61 A9 FF", "invalid UTF-8 in text string: incomplete utf-8 byte sequence from index 0 at offset 3"},
      {"5F 61 00 FF", "invalid chunk in an indefinite-length string at offset 2"},
      {"5F 5F FF FF", "invalid chunk in an indefinite-length string at offset 2"},
      {"45 01 02", "declared length 5 does not fit in the 2 bytes that remain at offset 1"},
      {"5B 7F FF FF FF FF FF FF FF",
       "declared length 9223372036854775807 does not fit in the 0 bytes that remain at offset 9"},
      {"9B FF FF FF FF FF FF FF FF 00",
       "declared length 18446744073709551615 does not fit in the 1 bytes that remain at offset 9"},
      {"BA 00 01 00 00 00 00", "declared length 65536 does not fit in the 2 bytes that remain at offset 5"},
      {"82 01 FF", "unexpected break in a definite-length array at offset 3"},
      {"A1 01", "declared length 1 does not fit in the 1 bytes that remain at offset 1"},
      {"BF 01 FF", "a map entry without a value at offset 3"},
      {"9F 01 02", "unexpected end of input at offset 3"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(generic_decode(hex(input)), expected) << input;
  }
}

TEST(CborReader, NestingLimitIs256Levels) {
  // 255 heads of 0x81 plus the final 80 make 256 arrays, which is exactly the limit. One more
  // array fails when the 257th head is read, at offset 257.
  EXPECT_EQ(generic_decode(nested_arrays(255)), "ok");  // 256 arrays with the innermost
  EXPECT_EQ(generic_decode(nested_arrays(256)), "recursion limit exceeded at offset 257");
  // Maps count as levels too, and the limit holds for far deeper input
  // without exhausting the stack.
  Bytes maps;
  // Each A1 00 is a one-entry map whose key is 0, so 256 maps take bytes 0 to 511 and the 257th
  // map head ends at offset 513. The 100000 levels check that decoding stops there and does not
  // recurse through the rest.
  for (int i = 0; i < 100000; ++i) {
    maps.push_back(0xA1);
    maps.push_back(0x00);
  }
  EXPECT_EQ(generic_decode(maps), "recursion limit exceeded at offset 513");
}

TEST(CborReader, ReadsOneItemAndLeavesTheRest) {
  const Bytes bytes = hex("82 01 02 63 61 62 63");
  MemorySource source(bytes);
  CborReader reader(source);
  CborResult<ItemHead> first = reader.read_head();
  ASSERT_TRUE(first);
  ASSERT_TRUE(decode_value(reader, *first));
  // Only the three bytes of 82 01 02 are consumed, so the next head starts at the text.
  EXPECT_EQ(reader.offset(), 3U);
  CborResult<ItemHead> second = reader.read_head();
  ASSERT_TRUE(second);
  CborResult<std::string> text = decode_text(reader, *second);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "abc");
  EXPECT_EQ(reader.remaining(), 0U);
}

// A source that hands out one byte per call and has nothing at hand to
// peek at, as a stream may: the reader's byte-by-byte road.
class TrickleSource final : public ByteSource {
 public:
  explicit TrickleSource(BytesView bytes) : inner_(bytes) {}
  [[nodiscard]] std::uint64_t remaining() const override { return inner_.remaining(); }
  // The requested size is ignored and a single byte is returned each time, so the reader has to
  // cope with short reads.
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t) override { return inner_.next(1); }

 private:
  MemorySource inner_;
};

TEST(CborReader, ReadersTakeTurnsOnOneSourceWhateverItHasAtHand) {
  // A cell in its common encoding, then a text: the first reader must leave
  // the source right behind the cell, though it read from the bytes at hand.
  const Bytes bytes = hex("82 45 68 65 6C 6C 6F 81 83 85 63 70 69 69 00 60 61 68 83 01 02 03 00 05 63 61 62 63");
  const SharedBytes shared(bytes);
  MemorySource memory(bytes);
  SharedSource shared_source(shared);
  TrickleSource trickle(bytes);
  for (ByteSource* source : std::vector<ByteSource*>{&memory, &shared_source, &trickle}) {
    {
      CborReader reader(*source);
      CborResult<DataElement> cell = read_item<DataElement>(reader);
      ASSERT_TRUE(cell) << cell.error().to_string();
      EXPECT_EQ(cell->data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
      ASSERT_EQ(cell->tags.size(), 1U);
      EXPECT_EQ(cell->tags[0].tag.source, "h");
      EXPECT_EQ(cell->tags[0].end, 5U);
      EXPECT_EQ(reader.offset(), 24U);
      EXPECT_EQ(reader.remaining(), 4U);
    }
    // This is checked once the reader has gone out of scope: the source itself, not only the
    // reader, must sit right after the cell for each of the three kinds of source.
    EXPECT_EQ(source->remaining(), 4U);
    {
      CborReader next(*source);
      CborResult<ItemHead> head = next.read_head();
      ASSERT_TRUE(head);
      CborResult<std::string> text = decode_text(next, *head);
      ASSERT_TRUE(text) << text.error().to_string();
      EXPECT_EQ(*text, "abc");
      EXPECT_EQ(next.remaining(), 0U);
    }
    EXPECT_EQ(source->remaining(), 0U);
  }
}

TEST(CborReader, DecodesGenericValues) {
  // {"k": [1, -2, h'00', "s", true, null, undefined, simple(16), 1.5 (half), tag(1) 0]}
  const Bytes bytes = hex("A1 61 6B 8A 01 21 41 00 61 73 F5 F6 F7 F0 F9 3E 00 C1 00");
  MemorySource source(bytes);
  CborReader reader(source);
  CborResult<ItemHead> head = reader.read_head();
  ASSERT_TRUE(head);
  CborResult<CborValue> value = decode_value(reader, *head);
  ASSERT_TRUE(value) << value.error().to_string();
  const auto& map = std::get<CborValue::Map>(value->value);
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(std::get<std::string>(map[0].key.value), "k");
  const auto& items = std::get<CborValue::Array>(map[0].value.value);
  ASSERT_EQ(items.size(), 10U);
  EXPECT_EQ(std::get<std::uint64_t>(items[0].value), 1U);
  EXPECT_EQ(std::get<CborValue::Negative>(items[1].value).argument, 1U);
  EXPECT_EQ(std::get<Bytes>(items[2].value), Bytes{0});
  EXPECT_EQ(std::get<std::string>(items[3].value), "s");
  EXPECT_TRUE(std::get<bool>(items[4].value));
  EXPECT_TRUE(std::holds_alternative<CborValue::Null>(items[5].value));
  EXPECT_TRUE(std::holds_alternative<CborValue::Undefined>(items[6].value));
  EXPECT_EQ(std::get<CborValue::Simple>(items[7].value).value, 16);
  EXPECT_EQ(std::get<double>(items[8].value), 1.5);
  EXPECT_EQ(std::get<std::uint64_t>(items[9].value), 0U);  // the tag is skipped
}

TEST(CborFieldDecoders, AcceptTheirVariantForms) {
  // A big number's bytes are read big-endian, so the chunks 01 and 00 give 0x0100 = 256. A leading
  // zero byte is accepted as long as the value still fits in 64 bits.
  const std::vector<std::pair<std::string_view, std::uint64_t>> integers = {
      {"18 2A", 42},
      {"C6 18 2A", 42},  // a tag is skipped
      {"C2 41 2A", 42},  // positive big number
      {"C2 49 00 FF FF FF FF FF FF FF FF", std::numeric_limits<std::uint64_t>::max()},
      {"C2 40", 0},
      {"C2 5F 41 01 41 00 FF", 256},  // big number in chunks
  };
  for (const auto& [input, expected] : integers) {
    CborResult<std::uint64_t> value = decode_with(&decode_u64, hex(input));
    ASSERT_TRUE(value) << input << ": " << value.error().to_string();
    EXPECT_EQ(*value, expected) << input;
  }
  // A negative big number n stands for -1 - n: 7F FF FF FF FF FF FF FF gives the int64 minimum,
  // and 00 gives -1.
  const std::vector<std::pair<std::string_view, std::int64_t>> signed_values = {
      {"3B 7F FF FF FF FF FF FF FF", std::numeric_limits<std::int64_t>::min()},
      {"C3 48 7F FF FF FF FF FF FF FF", std::numeric_limits<std::int64_t>::min()},
      {"C3 41 00", -1},
  };
  for (const auto& [input, expected] : signed_values) {
    CborResult<std::int64_t> value = decode_with(&decode_i64, hex(input));
    ASSERT_TRUE(value) << input << ": " << value.error().to_string();
    EXPECT_EQ(*value, expected) << input;
  }
  // A byte buffer may arrive as a byte string, an array of integers (definite or indefinite), a
  // chunked string or a tagged string.
  const std::vector<std::pair<std::string_view, Bytes>> buffers = {
      {"43 01 02 03", {1, 2, 3}},          {"83 01 02 03", {1, 2, 3}}, {"9F 18 FF 00 FF", {255, 0}},
      {"5F 41 01 42 02 03 FF", {1, 2, 3}}, {"D8 40 40", {}},
  };
  for (const auto& [input, expected] : buffers) {
    CborResult<Bytes> value = decode_with(&decode_byte_buffer, hex(input));
    ASSERT_TRUE(value) << input << ": " << value.error().to_string();
    EXPECT_EQ(*value, expected) << input;
  }
  CborResult<std::string> text = decode_with(&decode_text, hex("7F 62 70 C3 61 A9 FF"));
  // The chunks 70 C3 and A9 would join into valid UTF-8, but each chunk is checked on its own and
  // C3 cannot end one.
  EXPECT_FALSE(text) << "a chunk must not split a character";
  text = decode_with(&decode_text, hex("7F 61 70 62 C3 A9 FF"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "p\xC3\xA9");
}

TEST(CborFieldDecoders, FailureMessages) {
  struct Case {
    std::string_view input;
    std::string (*decode)(BytesView);
    std::string_view expected;
  };
  // The unary + turns each captureless lambda into a plain function pointer so it fits
  // Case::decode.
  auto as_u64 = +[](BytesView b) {
    auto r = decode_with(&decode_u64, b);
    return r ? std::string("ok") : r.error().message;
  };
  auto as_u8 = +[](BytesView b) {
    auto r = decode_with(&decode_u8, b);
    return r ? std::string("ok") : r.error().message;
  };
  auto as_i32 = +[](BytesView b) {
    auto r = decode_with(&decode_i32, b);
    return r ? std::string("ok") : r.error().message;
  };
  auto as_text = +[](BytesView b) {
    auto r = decode_with(&decode_text, b);
    return r ? std::string("ok") : r.error().message;
  };
  auto as_buffer = +[](BytesView b) {
    auto r = decode_with(&decode_byte_buffer, b);
    return r ? std::string("ok") : r.error().message;
  };
  auto as_bool = +[](BytesView b) {
    auto r = decode_with(&decode_bool, b);
    return r ? std::string("ok") : r.error().message;
  };
  // Values outside int64 are reported as "integer too large" before any narrower range check. For
  // example, 3B FF..FF is -1 - (2^64 - 1) = -2^64, which the text decoder prints in full.
  const std::vector<Case> cases = {
      {"20", as_u64, "unexpected negative integer"},
      {"C3 41 05", as_u64, "unexpected negative integer"},
      {"C2 49 01 00 00 00 00 00 00 00 00", as_u64, "integer too large"},
      {"61 61", as_u64, "invalid type: string, expected integer"},
      {"41 01", as_u64, "invalid type: bytes, expected integer"},
      {"F9 3C 00", as_u64, "invalid type: floating point `1.0`, expected integer"},
      {"FB 3F F8 00 00 00 00 00 00", as_u64, "invalid type: floating point `1.5`, expected integer"},
      {"F9 7E 00", as_u64, "invalid type: floating point `NaN`, expected integer"},
      {"F5", as_u64, "invalid type: boolean `true`, expected integer"},
      {"F6", as_u64, "invalid type: null, expected integer"},
      {"F7", as_u64, "invalid type: undefined, expected integer"},
      {"F0", as_u64, "invalid type: simple, expected integer"},
      {"FF", as_u64, "invalid type: break, expected integer"},
      {"A0", as_u64, "invalid type: map, expected integer"},
      {"80", as_u64, "invalid type: sequence, expected integer"},
      {"19 01 2C", as_u8, "invalid value: integer `300`, expected u8"},
      {"1A 80 00 00 00", as_i32, "invalid value: integer `2147483648`, expected i32"},
      {"3A 80 00 00 00", as_i32, "invalid value: integer `-2147483649`, expected i32"},
      {"1B 80 00 00 00 00 00 00 00", as_i32, "integer too large"},
      {"3B 80 00 00 00 00 00 00 00", as_i32, "integer too large"},
      {"3B FF FF FF FF FF FF FF FF", as_text, "invalid type: integer `-18446744073709551616`, expected string"},
      {"41 00", as_text, "invalid type: bytes, expected string"},
      {"61 61", as_buffer, "invalid type: string, expected byte buffer"},
      {"81 19 01 00", as_buffer, "invalid value: integer `256`, expected u8"},
      {"81 20", as_buffer, "unexpected negative integer"},
      {"01", as_bool, "expected bool"},
      {"F6", as_bool, "expected bool"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(hex(c.input)), c.expected) << c.input;
}

}  // namespace
}  // namespace solvantrix::capsule
