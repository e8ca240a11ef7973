#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capsule/byte_source.h"
#include "capsule/bytes.h"
#include "capsule/cbor_error.h"
#include "capsule/shared_bytes.h"

namespace solvantrix::capsule {

enum class MajorType : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// The start of one data item, with the tags in front of it already skipped.
struct ItemHead {
  MajorType major = MajorType::kUnsigned;
  std::uint8_t info = 0;             // the low five bits of the initial byte
  std::uint64_t argument = 0;        // value, length, simple value or float bits
  bool indefinite = false;           // an indefinite-length string, array or map
  std::optional<std::uint64_t> tag;  // the tag right in front of the item
  bool from_byte_string = false;     // a byte of a byte string read as an array

  [[nodiscard]] bool is_break() const { return major == MajorType::kSimple && info == 31; }
};

// Decodes CBOR items one at a time from a byte source. It reads exactly the
// bytes of the items asked for, checks every declared length against the
// bytes that remain before it allocates, refuses malformed input and more
// than kMaxDepth levels of nested arrays and maps. Its failures carry the
// input offset at which they were found.
class CborReader {
 public:
  static constexpr int kMaxDepth = 256;

  // The source must outlive the reader. Bytes the reader took from the
  // source's peek() are consumed from the source at the latest when the
  // reader goes, so that the next reader starts right behind the last item.
  explicit CborReader(ByteSource& source) : source_(&source) {}
  CborReader(CborReader&& other) noexcept;
  CborReader(const CborReader&) = delete;
  CborReader& operator=(const CborReader&) = delete;
  CborReader& operator=(CborReader&&) = delete;
  ~CborReader() { release_window(); }

  // Reads the next item's head, skipping tags (the innermost is kept).
  [[nodiscard]] CborResult<ItemHead> read_head();

  // The payload of a byte string head (definite or indefinite).
  [[nodiscard]] CborResult<Bytes> read_byte_string(const ItemHead& head);
  // The payload of a byte string head. A definite-length one is taken from
  // the source as ByteSource::take gives it (a slice of a SharedSource's
  // storage, a buffer of its own read straight from a file); an
  // indefinite-length one is copied together.
  [[nodiscard]] CborResult<SharedBytes> read_shared_byte_string(const ItemHead& head);
  // Appends the payload of a byte string head (definite or indefinite) to
  // `out`; fails as read_byte_string does, and then leaves `out` at an
  // unspecified length no shorter than it was.
  [[nodiscard]] CborResult<void> append_byte_string(const ItemHead& head, Bytes& out);
  // The payload of a definite-length byte string head of exactly
  // out.size() bytes, into `out`; fails as read_byte_string does.
  [[nodiscard]] CborResult<void> read_byte_string_into(const ItemHead& head, std::span<std::uint8_t> out);
  // The payload of a text string head; it must be valid UTF-8.
  [[nodiscard]] CborResult<std::string> read_text_string(const ItemHead& head);

  // Bookkeeping of nested arrays and maps: enter() fails beyond kMaxDepth.
  [[nodiscard]] CborResult<void> enter();
  void leave() { --depth_; }

  // The bytes consumed so far, and the bytes left in the source.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::uint64_t remaining() const {
    const std::uint64_t left = source_->remaining();
    return left == kUnknownLength ? left : left - static_cast<std::uint64_t>(cursor_ - window_);
  }

  // For decoders with a shortcut for the common encoding of a record: the
  // input bytes at hand from the current offset on (possibly none, never a
  // promise of all that remain), read without consuming them; the decoder
  // consumes exactly what it decoded with advance(), or nothing and takes the
  // general road. The view is valid until the next other call on the reader.
  [[nodiscard]] BytesView at_hand();
  // Consumes `count` bytes of at_hand() (at most all of them).
  void advance(std::size_t count) {
    cursor_ += count;
    offset_ += count;
  }
  // Arrays and maps entered and not left: a shortcut that decodes nested
  // arrays must stay within kMaxDepth as enter() would.
  [[nodiscard]] int depth() const { return depth_; }

  // A failure at the current offset.
  [[nodiscard]] CborError error(std::string message) const;
  // A failure unless `count` items of at least `min_item_size` bytes each can
  // still follow in the input.
  [[nodiscard]] CborResult<void> check_declared(std::uint64_t count, std::uint64_t min_item_size) const;
  // How much of a declared, checked length may be allocated before its
  // bytes arrive: all of it where the input's length vouches for it.
  [[nodiscard]] std::size_t reservable(std::uint64_t count) const;

 private:
  [[nodiscard]] CborResult<ItemHead> read_raw_head();
  [[nodiscard]] CborResult<void> read_exact(std::uint8_t* out, std::size_t count);
  [[nodiscard]] CborResult<void> read_exact_through_source(std::uint8_t* out, std::size_t count);
  [[nodiscard]] CborResult<void> append(Bytes& out, std::uint64_t count);
  template <class Container>
  [[nodiscard]] CborResult<Container> read_string_payload(const ItemHead& head);

  // The bytes of the last peek() that are not read yet are [cursor_,
  // window_end_); those before cursor_ from window_ on are read but not yet
  // consumed from the source.
  [[nodiscard]] std::size_t window_left() const { return static_cast<std::size_t>(window_end_ - cursor_); }
  // Consumes from the source what was read from the window, and forgets the
  // window: before any other call on the source.
  void release_window();
  // Releases the window and peeks a new one.
  void refill_window();

  ByteSource* source_;
  std::uint64_t offset_ = 0;
  int depth_ = 0;
  const std::uint8_t* window_ = nullptr;
  const std::uint8_t* cursor_ = nullptr;
  const std::uint8_t* window_end_ = nullptr;
};

// The description of an item in type failures: "map", "sequence", "string",
// "bytes", "integer `5`", "boolean `true`", "floating point `1.5`", "null",
// "undefined", "simple", "tag" or "break".
[[nodiscard]] std::string describe(const ItemHead& head);

// The value of a half, single or double precision float head.
[[nodiscard]] double float_value(const ItemHead& head);

// "invalid type: {description}, expected {expected}" at the reader's offset.
[[nodiscard]] CborError invalid_type(const CborReader& reader, const ItemHead& head, std::string_view expected);

// An open sequence: a CBOR array (definite or indefinite), or a byte string
// read as an array of unsigned integers 0 to 255, one per byte.
class SeqReader {
 public:
  // Opens `head` as a sequence. Anything but an array or a byte string fails
  // with an invalid-type failure expecting "array", except a byte of an
  // enclosing byte string, which fails expecting `byte_element_expected`.
  [[nodiscard]] static CborResult<SeqReader> open(CborReader& reader, const ItemHead& head,
                                                  std::string_view byte_element_expected);

  // The next element's head, or nothing at the end of the sequence.
  [[nodiscard]] CborResult<std::optional<ItemHead>> next();

  // Elements handed out so far.
  [[nodiscard]] std::uint64_t count() const { return count_; }
  // How many elements a definite sequence declared (an upper bound only
  // for reserving; checked against the input already).
  [[nodiscard]] std::optional<std::uint64_t> declared() const;

 private:
  enum class Kind { kDefinite, kIndefinite, kBytes };
  SeqReader(CborReader& reader, Kind kind) : reader_(&reader), kind_(kind) {}

  CborReader* reader_;
  Kind kind_;
  std::uint64_t length_ = 0;  // declared elements of a definite array
  Bytes bytes_;               // the elements of a byte string
  std::uint64_t count_ = 0;
  bool ended_ = false;
};

// Field decoders, each given the head of the item it decodes. Their failure
// messages are the fixed texts of the capsule record format.
[[nodiscard]] CborResult<std::string> decode_text(CborReader& reader, const ItemHead& head);
// A byte string, or an array of unsigned integers 0 to 255.
[[nodiscard]] CborResult<Bytes> decode_byte_buffer(CborReader& reader, const ItemHead& head);
// The same, with a definite-length byte string taken as read_shared_byte_string
// takes it.
[[nodiscard]] CborResult<SharedBytes> decode_shared_byte_buffer(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<bool> decode_bool(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<std::uint64_t> decode_u64(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<std::uint8_t> decode_u8(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<std::int64_t> decode_i64(CborReader& reader, const ItemHead& head);
[[nodiscard]] CborResult<std::int32_t> decode_i32(CborReader& reader, const ItemHead& head);

}  // namespace solvantrix::capsule
