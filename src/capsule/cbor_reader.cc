/*
 * Decodes CBOR from a byte source. CborReader reads item heads and string payloads, SeqReader
 * walks arrays (or byte strings presented as arrays of small integers), and free functions turn
 * heads into typed values or describe them for type errors. The reader borrows a window of bytes
 * from the source with peek and consumes it through a cursor, telling the source how much was used
 * only when the window is released or refilled; offset_ counts every consumed byte, while the
 * source lags behind until a release. Declared lengths are checked against the remaining input
 * before reading, nesting is bounded by enter and leave, and every failure becomes a CborError
 * carrying the current offset.
 */
#include "capsule/cbor_reader.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "capsule/large_buffer.h"
#include "common/json_number.h"
#include "common/utf8.h"

namespace solvantrix::capsule {
namespace {

// Values of the five-bit additional-information field: 20 to 27 matter under major type 7
// (booleans, null, undefined and the three float widths), and 31 marks an indefinite length, or
// the break under major type 7. Tags 2 and 3 mark a byte string holding an unsigned or a negative
// big number.
constexpr std::uint8_t kInfoFalse = 20;
constexpr std::uint8_t kInfoTrue = 21;
constexpr std::uint8_t kInfoNull = 22;
constexpr std::uint8_t kInfoUndefined = 23;
constexpr std::uint8_t kInfoHalf = 25;
constexpr std::uint8_t kInfoSingle = 26;
constexpr std::uint8_t kInfoDouble = 27;
constexpr std::uint8_t kInfoIndefinite = 31;
constexpr std::uint64_t kBigPositiveTag = 2;
constexpr std::uint64_t kBigNegativeTag = 3;

// Decimal digits of a value of up to 65 bits, with a leading minus sign when
// asked for.
std::string decimal(unsigned __int128 value, bool negative) {
  // Digits come out least significant first, so the sign is pushed last and the whole string
  // reversed: value 120 with negative set builds "021-" and returns "-120". The do/while makes
  // zero give "0".
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The value of major type 1 with this argument is -1 - argument, which may
// lie below the signed 64-bit range.
std::string negative_to_string(std::uint64_t argument) {
  // Widened to 128 bits so that argument 2^64 - 1 gives 2^64 without wrapping, shown as
  // -18446744073709551616.
  return decimal(static_cast<unsigned __int128>(argument) + 1, /*negative=*/true);
}

// Decodes an IEEE 754 half from the low 16 bits: 5 exponent bits, 10 mantissa bits. Exponent 0 is
// subnormal, mantissa times 2^-24; a normal value adds the implicit bit 1024 and scales by
// exponent - 25, so 0x3C00 (exponent 15, mantissa 0) gives 1024 × 2^-10 = 1.0; exponent 31 is
// infinity when the mantissa is zero, else NaN.
double half_to_double(std::uint64_t bits) {
  const int exponent = static_cast<int>((bits >> 10) & 0x1F);
  const int mantissa = static_cast<int>(bits & 0x3FF);
  double value = 0;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent != 31) {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  } else {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  // The sign bit is applied last, so 0x8000 yields negative zero.
  return (bits & 0x8000) != 0 ? -value : value;
}

// Moves a Bytes result through without copying when the caller wants Bytes; any other container,
// such as the std::string for text, is built as a copy.
template <class Container>
Container to_container(Bytes&& bytes) {
  if constexpr (std::is_same_v<Container, Bytes>) {
    return std::move(bytes);
  } else {
    return Container(bytes.begin(), bytes.end());
  }
}

}  // namespace

// Reinterprets the argument as a float of the head's width: info 25 is a half, 26 a single in the
// low 32 bits, and anything else is read as a double from all 64 bits, so callers pass only float
// heads.
double float_value(const ItemHead& head) {
  if (head.info == kInfoHalf) return half_to_double(head.argument);
  if (head.info == kInfoSingle) {
    const auto bits = static_cast<std::uint32_t>(head.argument);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  double value = 0;
  std::memcpy(&value, &head.argument, sizeof value);
  return value;
}

namespace {

// NaN and the infinities get fixed spellings; finite values use the JSON display formatter.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return json::format_display_float(value);
}

std::string integer_description(std::string_view value) { return "integer `" + std::string(value) + "`"; }

// An integer item: its sign and magnitude (the value is the magnitude, or
// -1 - magnitude when negative), or a big number wider than 64 bits.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Set instead of failing, so each typed decoder picks its own error; magnitude then stays 0.
  bool too_large = false;
};

// Accepts major types 0 and 1 directly and byte strings tagged 2 or 3 as big numbers; any other
// head, an untagged byte string included, is a type error.
CborResult<Integer> read_integer(CborReader& reader, const ItemHead& head) {
  if (head.major == MajorType::kUnsigned) return Integer{false, head.argument, false};
  if (head.major == MajorType::kNegative) return Integer{true, head.argument, false};
  if (head.major == MajorType::kBytes && (head.tag == kBigPositiveTag || head.tag == kBigNegativeTag)) {
    CborResult<Bytes> bytes = reader.read_byte_string(head);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // Leading zero bytes are skipped, so a padded big number still fits: 00 00 01 02 has two
    // significant bytes and magnitude 0x0102; an empty string gives magnitude 0.
    auto first = std::find_if(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
    Integer result{head.tag == kBigNegativeTag, 0, false};
    // More than eight significant bytes cannot fit in 64 bits. The string has already been read,
    // so the reader still stands after the item.
    if (bytes->end() - first > 8) {
      result.too_large = true;
      return result;
    }
    for (auto it = first; it != bytes->end(); ++it) result.magnitude = (result.magnitude << 8) | *it;
    return result;
  }
  return std::unexpected(invalid_type(reader, head, "integer"));
}

}  // namespace

// The moved-from reader keeps its source and offset but loses its window, so a later release on it
// skips nothing on the source both readers share.
CborReader::CborReader(CborReader&& other) noexcept
    : source_(other.source_),
      offset_(other.offset_),
      depth_(other.depth_),
      window_(other.window_),
      cursor_(other.cursor_),
      window_end_(other.window_end_) {
  other.window_ = other.cursor_ = other.window_end_ = nullptr;
}

// The only place the source is told about window consumption: it skips the bytes the cursor has
// passed. Any direct call on the source must come after a release, or the source would stand
// behind offset_.
void CborReader::release_window() {
  if (cursor_ != window_) source_->skip(static_cast<std::size_t>(cursor_ - window_));
  window_ = cursor_ = window_end_ = nullptr;
}

// Releasing first makes peek return bytes that start exactly at the cursor's position.
void CborReader::refill_window() {
  release_window();
  const BytesView view = source_->peek();
  window_ = cursor_ = view.data();
  window_end_ = view.data() + view.size();
}

// Shows the unconsumed bytes without consuming them, refilling when the window is used up; the
// view is empty when the source has nothing more to peek.
BytesView CborReader::at_hand() {
  if (window_left() == 0) refill_window();
  return BytesView(cursor_, window_left());
}

// The offset is the count of bytes consumed so far, not the start of the failing item.
CborError CborReader::error(std::string message) const { return CborError{std::move(message), offset_}; }

// Fails when count items of at least min_item_size bytes each cannot fit in what remains; dividing
// left rather than multiplying count cannot overflow. With 10 bytes left and min_item_size 1, a
// count of 11 fails.
CborResult<void> CborReader::check_declared(std::uint64_t count, std::uint64_t min_item_size) const {
  const std::uint64_t left = remaining();
  if (count > left / min_item_size) {
    return std::unexpected(error("declared length " + std::to_string(count) + " does not fit in the " +
                                 std::to_string(left) + " bytes that remain"));
  }
  return {};
}

// Fast path: the whole run lies in the window and is copied straight out.
inline CborResult<void> CborReader::read_exact(std::uint8_t* out, std::size_t count) {
  if (window_left() >= count) {
    std::memcpy(out, cursor_, count);
    cursor_ += count;
    offset_ += count;
    return {};
  }
  return read_exact_through_source(out, count);
}

// The window may have ended only because the source handed out a short view, so it is refilled
// once before giving up on it. If the bytes still do not lie in one view, the source reads them
// directly after a release, then a new window is taken.
CborResult<void> CborReader::read_exact_through_source(std::uint8_t* out, std::size_t count) {
  refill_window();
  if (window_left() >= count) return read_exact(out, count);
  release_window();
  // Checked before reading, so a short input reports end of input rather than a read error.
  if (source_->remaining() < count) return std::unexpected(error("unexpected end of input"));
  if (std::expected<void, std::string> ok = source_->read_into({out, count}); !ok) {
    return std::unexpected(error("read failed: " + ok.error()));
  }
  offset_ += count;
  refill_window();
  return {};
}

std::size_t CborReader::reservable(std::uint64_t count) const {
  // A declared length that no known input length vouches for may be a lie:
  // memory then grows only with the bytes that really arrive.
  constexpr std::uint64_t kUnvouchedReserve = std::uint64_t{1} << 20;
  // The second cap keeps the count within size_t where that type is narrower than 64 bits.
  if (source_->remaining() == kUnknownLength) count = std::min(count, kUnvouchedReserve);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::size_t>::max()));
}

CborResult<void> CborReader::append(Bytes& out, std::uint64_t count) {
  // One byte per input byte, so the count can never exceed what remains.
  if (CborResult<void> ok = check_declared(count, 1); !ok) return ok;
  // A length that fits in the input can still be more than memory holds (a
  // large sparse file): that fails the item, not the process.
  try {
    // Reserve only for the first piece: reserving exactly for every chunk of
    // an indefinite string would copy the buffer once per chunk.
    if (out.empty()) reserve_large(out, reservable(count));
    // Refilling when short lets a string that crossed the old window's end still be copied in one
    // piece.
    if (window_left() < count) refill_window();
    if (window_left() >= count) {
      const auto size = static_cast<std::size_t>(count);
      out.insert(out.end(), cursor_, cursor_ + size);
      cursor_ += size;
      offset_ += size;
      return {};
    }
    // Too long for one view: after a release the source hands out chunks, each possibly shorter
    // than asked, until count is met.
    release_window();
    while (count > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::size_t>::max()));
      std::expected<BytesView, std::string> chunk = source_->next(want);
      if (!chunk) return std::unexpected(error("read failed: " + chunk.error()));
      out.insert(out.end(), chunk->begin(), chunk->end());
      count -= chunk->size();
      offset_ += chunk->size();
    }
    refill_window();
  } catch (const std::bad_alloc&) {
    // Allocation failures become an item error; out may keep the bytes appended before the
    // failure.
    return std::unexpected(error("read failed: " + std::error_code(ENOMEM, std::system_category()).message()));
  } catch (const std::length_error&) {
    return std::unexpected(error("read failed: " + std::error_code(ENOMEM, std::system_category()).message()));
  }
  return {};
}

// Reads one head through read_exact: major type from the top three bits, additional info from the
// low five. Info below 24 is the argument itself; 24 to 27 means 1, 2, 4 or 8 big-endian bytes
// follow (width 1 << (info - 24)); 28 to 30 are reserved; 31 is an indefinite length, allowed only
// for strings, arrays and maps, while under major type 7 it is the break.
CborResult<ItemHead> CborReader::read_raw_head() {
  std::uint8_t initial = 0;
  if (CborResult<void> ok = read_exact(&initial, 1); !ok) return std::unexpected(std::move(ok).error());
  ItemHead head;
  head.major = static_cast<MajorType>(initial >> 5);
  head.info = static_cast<std::uint8_t>(initial & 0x1F);
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    std::array<std::uint8_t, 8> bytes{};
    const std::size_t width = std::size_t{1} << (head.info - 24);
    if (CborResult<void> ok = read_exact(bytes.data(), width); !ok) return std::unexpected(std::move(ok).error());
    for (std::size_t i = 0; i < width; ++i) head.argument = (head.argument << 8) | bytes[i];
  } else if (head.info < kInfoIndefinite) {
    return std::unexpected(error("reserved additional information " + std::to_string(head.info) + " in initial byte"));
  } else {
    switch (head.major) {
      case MajorType::kUnsigned:
      case MajorType::kNegative:
      case MajorType::kTag:
        return std::unexpected(
            error("indefinite length is not allowed for major type " + std::to_string(static_cast<int>(head.major))));
      case MajorType::kBytes:
      case MajorType::kText:
      case MajorType::kArray:
      case MajorType::kMap:
        head.indefinite = true;
        break;
      case MajorType::kSimple:
        break;
    }
  }
  // Simple values below 32 must use the one-byte form, so their two-byte encoding is rejected.
  if (head.major == MajorType::kSimple && head.info == 24 && head.argument < 32) {
    return std::unexpected(error("invalid two-byte simple value " + std::to_string(head.argument)));
  }
  return head;
}

CborResult<ItemHead> CborReader::read_head() {
  // Most heads are plain ones (no tag, no float, no simple value from the
  // second byte) with all their bytes at hand.
  constexpr std::size_t kLongestHead = 9;
  // Nine bytes at hand cover the widest head, one initial byte and eight argument bytes, so no
  // byte here needs a bounds check.
  if (window_left() >= kLongestHead) {
    const std::uint8_t initial = *cursor_;
    const auto major = static_cast<MajorType>(initial >> 5);
    const auto info = static_cast<std::uint8_t>(initial & 0x1F);
    // Tags, reserved and indefinite info, and major type 7 with info 24 or more all take the slow
    // path and its checks.
    if (major != MajorType::kTag && info <= 27 && (major != MajorType::kSimple || info < 24)) {
      // Built in the result's place: a copy of bytes just stored separately
      // stalls on store forwarding.
      CborResult<ItemHead> result(std::in_place);
      ItemHead& head = *result;
      head.major = major;
      head.info = info;
      std::size_t width = 0;
      if (info < 24) {
        head.argument = info;
      } else {
        width = std::size_t{1} << (info - 24);
        // Big-endian: 0x19 0x01 0x00 has info 25, width 2 and argument 256.
        for (std::size_t i = 1; i <= width; ++i) head.argument = (head.argument << 8) | cursor_[i];
      }
      cursor_ += 1 + width;
      offset_ += 1 + width;
      return result;
    }
  }
  // Tag heads are consumed in a loop and each overwrites the last, so only the tag nearest the
  // item is kept: 0xC2 0xC3 followed by an item carries tag 3.
  std::optional<std::uint64_t> tag;
  while (true) {
    CborResult<ItemHead> head = read_raw_head();
    if (!head) return head;
    if (head->major == MajorType::kTag) {
      tag = head->argument;
      continue;
    }
    // A break must stand alone; a tag before it is malformed input.
    if (tag && head->is_break()) return std::unexpected(error("a tag in front of a break"));
    head->tag = tag;
    return head;
  }
}

template <class Container>
CborResult<Container> CborReader::read_string_payload(const ItemHead& head) {
  const bool text = head.major == MajorType::kText;
  // A short definite string at hand is made straight from the window; long
  // ones take the road that places large buffers for huge pages.
  constexpr std::uint64_t kShortString = 4096;
  // The cursor moves before validation, so after a UTF-8 failure the string's bytes count as
  // consumed.
  if (!head.indefinite && head.argument <= kShortString && window_left() >= head.argument) {
    const auto size = static_cast<std::size_t>(head.argument);
    const std::uint8_t* begin = cursor_;
    cursor_ += size;
    offset_ += size;
    if (text) {
      std::string_view piece(reinterpret_cast<const char*>(begin), size);
      if (std::optional<std::string> bad = utf8::validation_error(piece)) {
        return std::unexpected(error("invalid UTF-8 in text string: " + *bad));
      }
    }
    try {
      return Container(begin, begin + size);
    } catch (const std::bad_alloc&) {
      return std::unexpected(error("read failed: " + std::error_code(ENOMEM, std::system_category()).message()));
    }
  }
  // Long and chunked strings are gathered as bytes and converted to the container at the end.
  Bytes out;
  auto check_utf8 = [&](std::size_t from) -> CborResult<void> {
    if (!text) return {};
    std::string_view piece(reinterpret_cast<const char*>(out.data()) + from, out.size() - from);
    if (std::optional<std::string> bad = utf8::validation_error(piece)) {
      return std::unexpected(error("invalid UTF-8 in text string: " + *bad));
    }
    return {};
  };
  if (!head.indefinite) {
    if (CborResult<void> ok = append(out, head.argument); !ok) return std::unexpected(std::move(ok).error());
    if (CborResult<void> ok = check_utf8(0); !ok) return std::unexpected(std::move(ok).error());
    return to_container<Container>(std::move(out));
  }
  while (true) {
    CborResult<ItemHead> chunk = read_raw_head();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (chunk->is_break()) return to_container<Container>(std::move(out));
    // Each chunk must be a definite string of the outer string's own major type.
    if (chunk->major != head.major || chunk->indefinite) {
      return std::unexpected(error("invalid chunk in an indefinite-length string"));
    }
    // Each chunk is validated on its own from this start, so a character split between two chunks
    // fails.
    const std::size_t from = out.size();
    if (CborResult<void> ok = append(out, chunk->argument); !ok) return std::unexpected(std::move(ok).error());
    if (CborResult<void> ok = check_utf8(from); !ok) return std::unexpected(std::move(ok).error());
  }
}

CborResult<Bytes> CborReader::read_byte_string(const ItemHead& head) { return read_string_payload<Bytes>(head); }

// A definite byte string is taken from the source as a shared slice rather than copied into a
// fresh buffer; the window is released first so the source stands at the string's start. Chunked
// strings are gathered and then wrapped.
CborResult<SharedBytes> CborReader::read_shared_byte_string(const ItemHead& head) {
  if (head.indefinite) {
    CborResult<Bytes> bytes = read_string_payload<Bytes>(head);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return SharedBytes(std::move(*bytes));
  }
  if (CborResult<void> ok = check_declared(head.argument, 1); !ok) return std::unexpected(std::move(ok).error());
  release_window();
  std::expected<SharedBytes, std::string> slice = source_->take(static_cast<std::size_t>(head.argument));
  if (!slice) return std::unexpected(error("read failed: " + slice.error()));
  offset_ += slice->size();
  refill_window();
  return std::move(*slice);
}

// Appends to out instead of replacing it, for definite strings and for each chunk of an indefinite
// one; the head's major type is not checked here.
CborResult<void> CborReader::append_byte_string(const ItemHead& head, Bytes& out) {
  if (!head.indefinite) return append(out, head.argument);
  while (true) {
    CborResult<ItemHead> chunk = read_raw_head();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (chunk->is_break()) return {};
    if (chunk->major != head.major || chunk->indefinite) {
      return std::unexpected(error("invalid chunk in an indefinite-length string"));
    }
    if (CborResult<void> ok = append(out, chunk->argument); !ok) return ok;
  }
}

// The assert states the precondition; the length check still turns a truncated input into a
// declared-length error before any byte is copied.
CborResult<void> CborReader::read_byte_string_into(const ItemHead& head, std::span<std::uint8_t> out) {
  assert(head.major == MajorType::kBytes && !head.indefinite && head.argument == out.size());
  if (CborResult<void> ok = check_declared(head.argument, 1); !ok) return ok;
  return read_exact(out.data(), out.size());
}

CborResult<std::string> CborReader::read_text_string(const ItemHead& head) {
  return read_string_payload<std::string>(head);
}

// Depth rises before the check; each successful enter is matched by the leave that SeqReader::next
// calls when its array ends.
CborResult<void> CborReader::enter() {
  if (++depth_ > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

// The words used in type errors: integers show their value (a negative argument n shows -1 - n),
// and major type 7 is told apart by its info.
std::string describe(const ItemHead& head) {
  switch (head.major) {
    case MajorType::kUnsigned:
      return integer_description(std::to_string(head.argument));
    case MajorType::kNegative:
      return integer_description(negative_to_string(head.argument));
    case MajorType::kBytes:
      return "bytes";
    case MajorType::kText:
      return "string";
    case MajorType::kArray:
      return "sequence";
    case MajorType::kMap:
      return "map";
    case MajorType::kTag:
      return "tag";
    case MajorType::kSimple:
      break;
  }
  switch (head.info) {
    case kInfoFalse:
      return "boolean `false`";
    case kInfoTrue:
      return "boolean `true`";
    case kInfoNull:
      return "null";
    case kInfoUndefined:
      return "undefined";
    case kInfoHalf:
    case kInfoSingle:
    case kInfoDouble:
      return "floating point `" + float_text(float_value(head)) + "`";
    case kInfoIndefinite:
      return "break";
    default:
      return "simple";
  }
}

CborError invalid_type(const CborReader& reader, const ItemHead& head, std::string_view expected) {
  return reader.error("invalid type: " + describe(head) + ", expected " + std::string(expected));
}

// A byte string opens as the sequence of its bytes, read whole up front; an array enters one
// nesting level, left again when next reports its end, and a definite array's count is checked at
// one byte per element.
CborResult<SeqReader> SeqReader::open(CborReader& reader, const ItemHead& head,
                                      std::string_view byte_element_expected) {
  // A head made from a byte's worth of such a sequence cannot open another sequence; the error
  // names byte_element_expected as the wanted type.
  if (head.from_byte_string) return std::unexpected(invalid_type(reader, head, byte_element_expected));
  if (head.major == MajorType::kBytes) {
    CborResult<Bytes> bytes = reader.read_byte_string(head);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    SeqReader seq(reader, Kind::kBytes);
    seq.bytes_ = std::move(*bytes);
    return seq;
  }
  if (head.major != MajorType::kArray) return std::unexpected(invalid_type(reader, head, "array"));
  if (CborResult<void> ok = reader.enter(); !ok) return std::unexpected(std::move(ok).error());
  if (head.indefinite) return SeqReader(reader, Kind::kIndefinite);
  if (CborResult<void> ok = reader.check_declared(head.argument, 1); !ok) return std::unexpected(std::move(ok).error());
  SeqReader seq(reader, Kind::kDefinite);
  seq.length_ = head.argument;
  return seq;
}

// The element count when it is known in advance; an indefinite array has none.
std::optional<std::uint64_t> SeqReader::declared() const {
  switch (kind_) {
    case Kind::kDefinite:
      return length_;
    case Kind::kBytes:
      return bytes_.size();
    case Kind::kIndefinite:
      return std::nullopt;
  }
  return std::nullopt;
}

// After the end has been reported, every further call returns nullopt without reading.
CborResult<std::optional<ItemHead>> SeqReader::next() {
  if (ended_) return std::nullopt;
  if (kind_ == Kind::kBytes) {
    if (count_ == bytes_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    // Each byte becomes a head whose argument is the byte and whose info is the byte capped at 24,
    // marked from_byte_string: byte 200 gives argument 200 and info 24.
    ItemHead element;
    element.argument = bytes_[count_++];
    element.info = static_cast<std::uint8_t>(std::min<std::uint64_t>(element.argument, 24));
    element.from_byte_string = true;
    return element;
  }
  // A definite array ends on its count alone, with no byte read, and leaves its nesting level.
  if (kind_ == Kind::kDefinite && count_ == length_) {
    ended_ = true;
    reader_->leave();
    return std::nullopt;
  }
  CborResult<ItemHead> head = reader_->read_head();
  if (!head) return std::unexpected(std::move(head).error());
  // A break ends only an indefinite array; inside a definite one it is an error.
  if (head->is_break()) {
    if (kind_ == Kind::kDefinite) return std::unexpected(reader_->error("unexpected break in a definite-length array"));
    ended_ = true;
    reader_->leave();
    return std::nullopt;
  }
  ++count_;
  return *head;
}

// Only a text string is accepted here; a byte string is a type error.
CborResult<std::string> decode_text(CborReader& reader, const ItemHead& head) {
  if (head.major != MajorType::kText) return std::unexpected(invalid_type(reader, head, "string"));
  return reader.read_text_string(head);
}

// Accepts either a byte string or an array whose elements each decode as u8.
CborResult<Bytes> decode_byte_buffer(CborReader& reader, const ItemHead& head) {
  if (head.major == MajorType::kBytes) return reader.read_byte_string(head);
  if (head.major != MajorType::kArray) return std::unexpected(invalid_type(reader, head, "byte buffer"));
  CborResult<SeqReader> seq = SeqReader::open(reader, head, "byte buffer");
  if (!seq) return std::unexpected(std::move(seq).error());
  Bytes bytes;
  // Each element takes at least one byte of input, so the declared count may
  // be as large as a sparse file: reserve a head start, grow with the input.
  bytes.reserve(std::min<std::size_t>(reader.reservable(seq->declared().value_or(0)), std::size_t{1} << 20));
  while (true) {
    CborResult<std::optional<ItemHead>> element = seq->next();
    if (!element) return std::unexpected(std::move(element).error());
    if (!*element) return bytes;
    CborResult<std::uint8_t> byte = decode_u8(reader, **element);
    if (!byte) return std::unexpected(std::move(byte).error());
    bytes.push_back(*byte);
  }
}

// A byte string head takes the shared-slice path; an array is decoded into fresh bytes and
// wrapped.
CborResult<SharedBytes> decode_shared_byte_buffer(CborReader& reader, const ItemHead& head) {
  if (head.major == MajorType::kBytes) return reader.read_shared_byte_string(head);
  CborResult<Bytes> bytes = decode_byte_buffer(reader, head);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return SharedBytes(std::move(*bytes));
}

// Only the simple values false and true; integers 0 and 1 are rejected.
CborResult<bool> decode_bool(CborReader& reader, const ItemHead& head) {
  if (head.major == MajorType::kSimple && head.info == kInfoFalse) return false;
  if (head.major == MajorType::kSimple && head.info == kInfoTrue) return true;
  return std::unexpected(reader.error("expected bool"));
}

CborResult<std::uint64_t> decode_u64(CborReader& reader, const ItemHead& head) {
  CborResult<Integer> integer = read_integer(reader, head);
  if (!integer) return std::unexpected(std::move(integer).error());
  // The sign is checked before size, so an oversized negative big number reports the negative
  // integer.
  if (integer->negative) return std::unexpected(reader.error("unexpected negative integer"));
  if (integer->too_large) return std::unexpected(reader.error("integer too large"));
  return integer->magnitude;
}

// Range-checks the u64 result: 256 fails with "invalid value: integer `256`, expected u8".
CborResult<std::uint8_t> decode_u8(CborReader& reader, const ItemHead& head) {
  CborResult<std::uint64_t> value = decode_u64(reader, head);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value > 0xFF) {
    return std::unexpected(
        reader.error("invalid value: " + integer_description(std::to_string(*value)) + ", expected u8"));
  }
  return static_cast<std::uint8_t>(*value);
}

// The magnitude may not exceed 2^63 - 1, and a negative value is -1 - magnitude, so major type 1
// with argument 2^63 - 1 gives the int64 minimum without overflow.
CborResult<std::int64_t> decode_i64(CborReader& reader, const ItemHead& head) {
  CborResult<Integer> integer = read_integer(reader, head);
  if (!integer) return std::unexpected(std::move(integer).error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (integer->too_large || integer->magnitude > kMax) return std::unexpected(reader.error("integer too large"));
  const auto magnitude = static_cast<std::int64_t>(integer->magnitude);
  return integer->negative ? -1 - magnitude : magnitude;
}

// Narrows the i64 result and reports any value outside the int32 range as an invalid value.
CborResult<std::int32_t> decode_i32(CborReader& reader, const ItemHead& head) {
  CborResult<std::int64_t> value = decode_i64(reader, head);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        reader.error("invalid value: " + integer_description(std::to_string(*value)) + ", expected i32"));
  }
  return static_cast<std::int32_t>(*value);
}

}  // namespace solvantrix::capsule
