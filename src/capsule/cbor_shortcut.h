#pragma once

// The common encoding of cells and tags, read straight from the bytes at
// hand: definite-length arrays of the expected lengths, untagged integers
// and ASCII texts. Anything else, and anything that would fail, is left to
// the general decoders, which then read the same bytes from the start, so
// a shortcut changes neither a result nor a failure. For the capsule
// layer's decoders only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "capsule/bytes.h"
#include "capsule/cbor_reader.h"
#include "capsule/common.h"

namespace solvantrix::capsule {

// A tag read in place: its texts are views of the input.
struct TagView {
  std::string_view name;
  TagType tag_type = TagType::Unary;
  std::string_view value;
  std::string_view source;
  HookVersion hook_version{};
};

class Shortcut {
 public:
  explicit Shortcut(BytesView bytes) : start_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(at_ - start_); }
  [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  bool head(MajorType major, std::uint64_t& argument) {
    if (at_ == end_ || (*at_ >> 5) != static_cast<std::uint8_t>(major)) return false;
    const auto info = static_cast<std::uint8_t>(*at_ & 0x1F);
    if (info < 24) {
      argument = info;
      ++at_;
      return true;
    }
    if (info > 27) return false;
    const std::size_t width = std::size_t{1} << (info - 24);
    if (left() < 1 + width) return false;
    argument = 0;
    for (std::size_t i = 1; i <= width; ++i) argument = (argument << 8) | at_[i];
    at_ += 1 + width;
    return true;
  }

  bool array(std::uint64_t length) {
    std::uint64_t declared = 0;
    return head(MajorType::kArray, declared) && declared == length;
  }

  bool text(std::string_view& out) {
    std::uint64_t length = 0;
    if (!head(MajorType::kText, length) || length > left()) return false;
    const auto size = static_cast<std::size_t>(length);
    if (std::any_of(at_, at_ + size, [](std::uint8_t byte) { return byte >= 0x80; })) return false;
    out = std::string_view(reinterpret_cast<const char*>(at_), size);
    at_ += size;
    return true;
  }

  bool text(std::string& out) {
    std::string_view view;
    if (!text(view)) return false;
    out.assign(view);
    return true;
  }

  bool bytes(BytesView& out, std::size_t longest) {
    std::uint64_t length = 0;
    if (!head(MajorType::kBytes, length) || length > left() || length > longest) return false;
    out = BytesView(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return true;
  }

  bool bytes(Bytes& out, std::size_t longest) {
    BytesView view;
    if (!bytes(view, longest)) return false;
    out.assign(view.begin(), view.end());
    return true;
  }

  bool u64(std::uint64_t& value) { return head(MajorType::kUnsigned, value); }

  bool i32(std::int32_t& value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
    std::uint64_t argument = 0;
    if (head(MajorType::kUnsigned, argument)) {
      if (argument > kMax) return false;
      value = static_cast<std::int32_t>(argument);
      return true;
    }
    if (head(MajorType::kNegative, argument)) {
      if (argument > kMax) return false;
      value = static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(argument));
      return true;
    }
    return false;
  }

  // The fields of a tag, behind its array head.
  template <class Tag>
  bool tag_fields(Tag& tag) {
    std::uint64_t type = 0;
    return text(tag.name) && u64(type) && type <= static_cast<std::uint8_t>(TagType::Date) &&
           (tag.tag_type = static_cast<TagType>(type), true) && text(tag.value) && text(tag.source) && array(3) &&
           i32(tag.hook_version[0]) && i32(tag.hook_version[1]) && i32(tag.hook_version[2]);
  }

  // The fields of a span tag, behind its array head.
  template <class Tag>
  bool span_tag_fields(Tag& tag, std::uint64_t& start, std::uint64_t& end) {
    return array(5) && tag_fields(tag) && u64(start) && u64(end);
  }

 private:
  const std::uint8_t* start_;
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Levels of nested arrays below a span tag's own, and below a cell's.
inline constexpr int kSpanTagNesting = 2;
inline constexpr int kCellNesting = 4;
// Cells up to this length are taken by the shortcut; longer ones take the
// road that places large buffers for huge pages.
inline constexpr std::size_t kShortcutCell = 4096;

inline bool is_definite_array(const ItemHead& head, std::uint64_t length) {
  return head.major == MajorType::kArray && !head.indefinite && !head.from_byte_string && head.argument == length;
}

// Runs `decode` over the bytes at hand when the record's head and nesting
// allow, and consumes what it read if it succeeded.
template <class Decode>
bool take_shortcut(CborReader& reader, const ItemHead& head, std::uint64_t fields, int nesting, Decode&& decode) {
  if (!is_definite_array(head, fields) || reader.depth() + 1 + nesting > CborReader::kMaxDepth) return false;
  Shortcut shortcut(reader.at_hand());
  if (!decode(shortcut)) return false;
  reader.advance(shortcut.consumed());
  return true;
}

}  // namespace solvantrix::capsule
