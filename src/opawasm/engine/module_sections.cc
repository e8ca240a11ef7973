/*
 * Walks a binary wasm module with a small bounds-checked byte reader to recover two facts: where
 * the active data of memory 0 ends, and the minimum size of each table the module defines.
 * section() skips the 8-byte header and steps over sections by their LEB128 sizes until it reaches
 * the wanted id. That section's contents then go to data_section_end or table_minimums, which
 * parse entries in order and stop at anything they do not recognise. A read past the end gives an
 * empty optional instead of touching memory out of range.
 */
#include "opawasm/engine/module_sections.h"

#include <algorithm>
#include <optional>

namespace solvantrix::opawasm::engine {
namespace {

constexpr std::uint8_t kTableSection = 4;
constexpr std::uint8_t kDataSection = 11;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool at_end() const { return pos_ >= bytes_.size(); }
  [[nodiscard]] std::size_t position() const { return pos_; }

  std::optional<std::uint8_t> byte() {
    if (at_end()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }

  // Reads 7-bit groups, lowest first, until a byte whose high bit is clear. For max_bits 32 the
  // loop allows shifts 0 through 35, so it reads at most six bytes. It gives nothing when the
  // input ends or a further byte would be needed. For example, 0xE5 0x8E 0x26 gives 101 + (14 <<
  // 7) + (38 << 14) = 624485.
  std::optional<std::uint64_t> uleb(int max_bits) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < max_bits + 7; shift += 7) {
      std::optional<std::uint8_t> b = byte();
      if (!b) return std::nullopt;
      value |= std::uint64_t{*b & 0x7fu} << shift;
      if ((*b & 0x80u) == 0) return value;
    }
    return std::nullopt;
  }

  // A signed LEB128 number of at most `max_bits` bits, sign-extended.
  std::optional<std::int64_t> sleb(int max_bits) {
    std::int64_t value = 0;
    int shift = 0;
    std::uint8_t b = 0;
    do {
      if (shift >= max_bits + 7) return std::nullopt;
      std::optional<std::uint8_t> next = byte();
      if (!next) return std::nullopt;
      b = *next;
      value |= static_cast<std::int64_t>(std::uint64_t{b & 0x7fu} << shift);
      shift += 7;
    } while (b & 0x80u);
    // When the last byte has its sign bit 0x40 set, every bit above those read is filled with
    // ones. A lone 0x7f reads 127 with shift 7, which becomes -1. The shift < 64 test keeps the
    // shift of a 64-bit value defined.
    if (shift < 64 && (b & 0x40u)) value |= static_cast<std::int64_t>(~std::uint64_t{0} << shift);
    return value;
  }

  bool skip(std::uint64_t n) {
    // Comparing against the bytes left, rather than computing pos_ + n, means a huge n cannot wrap
    // the position around.
    if (n > bytes_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The offset of a constant expression when it is a lone `i32.const`, read up
// to and including its `end`. Fails on an instruction it does not know.
struct OffsetExpr {
  // True once the expression has been parsed through its end byte, so the reader stands just after
  // it.
  bool readable = false;
  // Set only when the whole expression was a single i32.const.
  std::optional<std::uint32_t> constant;
};

OffsetExpr read_offset_expr(Reader& in) {
  std::optional<std::uint32_t> constant;
  int instructions = 0;
  for (;;) {
    std::optional<std::uint8_t> op = in.byte();
    if (!op) return {};
    if (*op == 0x0b) break;  // end
    ++instructions;
    switch (*op) {
      case 0x41: {  // i32.const
        std::optional<std::int64_t> v = in.sleb(32);
        if (!v) return {};
        // Keeps the 32-bit pattern, so `i32.const -1` gives the offset 4294967295.
        constant = static_cast<std::uint32_t>(*v);
        break;
      }
      case 0x42:  // i64.const
        if (!in.sleb(64)) return {};
        break;
      case 0x23:  // global.get
      case 0xd2:  // ref.func
        if (!in.uleb(32)) return {};
        break;
      case 0xd0:  // ref.null
        if (!in.byte()) return {};
        break;
      case 0x6a:  // i32.add
      case 0x6b:  // i32.sub
      case 0x6c:  // i32.mul
      case 0x7c:  // i64.add
      case 0x7d:  // i64.sub
      case 0x7e:  // i64.mul
        break;
      default:
        return {};
    }
  }
  // A longer expression such as `i32.const 8 i32.const 4 i32.add` is readable but yields no
  // constant, so its segment is not counted.
  return OffsetExpr{true, instructions == 1 ? constant : std::nullopt};
}

std::optional<std::uint64_t> data_section_end(Reader in) {
  std::optional<std::uint64_t> count = in.uleb(32);
  if (!count) return std::nullopt;
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::optional<std::uint64_t> flags = in.uleb(32);
    // A segment that cannot be read ends the walk with the furthest end found so far, not with a
    // failure.
    if (!flags) return end;
    bool active = false;
    std::uint64_t memory = 0;
    // Flags 0 mean active in memory 0 and flags 2 mean active with an explicit memory index. Flags
    // 1 mean passive, with no offset expression to read.
    if (*flags == 0) {
      active = true;
    } else if (*flags == 2) {
      std::optional<std::uint64_t> index = in.uleb(32);
      if (!index) return end;
      active = true;
      memory = *index;
    } else if (*flags != 1) {
      return end;
    }
    std::optional<std::uint32_t> offset;
    if (active) {
      OffsetExpr expr = read_offset_expr(in);
      if (!expr.readable) return end;
      offset = expr.constant;
    }
    std::optional<std::uint64_t> size = in.uleb(32);
    if (!size || !in.skip(*size)) return end;
    // Only active segments of memory 0 with a constant offset count. A segment of 100 bytes at
    // offset 1024 raises the end to at least 1124. The sum is taken in 64 bits, so it cannot wrap.
    if (active && memory == 0 && offset) end = std::max(end, std::uint64_t{*offset} + *size);
  }
  return end;
}

// The table section's tables: a reference type, with an initialiser
// expression when the entry starts with 0x40 0x00, then the limits.
std::vector<std::uint64_t> table_minimums(Reader in) {
  std::vector<std::uint64_t> out;
  std::optional<std::uint64_t> count = in.uleb(32);
  if (!count) return out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::optional<std::uint8_t> first = in.byte();
    // Unlike the data walk, any unreadable table discards the whole list.
    if (!first) return {};
    const bool with_initialiser = *first == 0x40;
    if (with_initialiser) {
      if (in.byte() != std::uint8_t{0}) return {};
      first = in.byte();
      if (!first) return {};
    }
    // (ref null? heap type) is 0x63 or 0x64 and a heap type; the short forms
    // (funcref 0x70, externref 0x6f, ...) are one byte.
    if ((*first == 0x63 || *first == 0x64) && !in.sleb(33)) return {};
    std::optional<std::uint8_t> flags = in.byte();
    // Only bit 0 (a maximum follows) and bit 2 (64-bit limits) are accepted. Flags 0x05 therefore
    // read a 64-bit minimum and then a 64-bit maximum.
    if (!flags || (*flags & ~std::uint8_t{0x05}) != 0) return {};
    const int bits = (*flags & 0x04) != 0 ? 64 : 32;
    std::optional<std::uint64_t> minimum = in.uleb(bits);
    if (!minimum) return {};
    if ((*flags & 0x01) != 0 && !in.uleb(bits)) return {};
    // The initialiser follows the limits and must parse through its end, or the next table would
    // be read from the wrong byte.
    if (with_initialiser && !read_offset_expr(in).readable) return {};
    out.push_back(*minimum);
  }
  return out;
}

// The contents of the section `id`, or nothing.
std::optional<std::string_view> section(std::string_view wasm, std::uint8_t wanted) {
  // Fewer than 8 bytes cannot even hold the magic and version, so there are no sections.
  if (wasm.size() < 8) return std::nullopt;
  Reader in(wasm.substr(8));  // magic and version
  while (!in.at_end()) {
    std::optional<std::uint8_t> id = in.byte();
    // A missing id or an unreadable size ends the search with nothing.
    std::optional<std::uint64_t> size = id ? in.uleb(32) : std::nullopt;
    if (!size) return std::nullopt;
    const std::size_t start = in.position();
    if (!in.skip(*size)) return std::nullopt;
    // Positions are relative to the text after the header, so 8 is added back to them.
    if (*id == wanted) return wasm.substr(8 + start, static_cast<std::size_t>(*size));
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t active_data_end(std::string_view wasm) {
  std::optional<std::string_view> data = section(wasm, kDataSection);
  if (!data) return 0;
  // An unreadable segment count also yields 0.
  return data_section_end(Reader(*data)).value_or(0);
}

std::vector<std::uint64_t> defined_table_minimums(std::string_view wasm) {
  std::optional<std::string_view> tables = section(wasm, kTableSection);
  if (!tables) return {};
  return table_minimums(Reader(*tables));
}

}  // namespace solvantrix::opawasm::engine
