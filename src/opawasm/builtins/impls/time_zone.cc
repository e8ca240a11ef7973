/*
 * Turns the built-in TZif bytes of a zone into ZoneRules and answers UTC-offset queries from them.
 * from_tzif reads the header through ByteReader, and for version 2 and later skips the 32-bit
 * block and reads the second header. It then reads the transition times, their type indexes and
 * the type offsets, and finally parses the footer's TZ string through PosixZoneRule. utc_offset
 * chooses among the initial offset, the offsets after each transition and that rule. zone_rules
 * loads each table zone at most once into a process-wide array and returns pointers into it.
 */
#include "opawasm/builtins/impls/time_zone.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "opawasm/builtins/impls/time_zone_files.h"
#include "opawasm/builtins/impls/time_zone_names.h"

namespace solvantrix::opawasm::builtins::impls::time::internal {
namespace {

// Magic (4) + version (1) + reserved (15) + six 32-bit counts (24) = 44 bytes.
constexpr std::size_t kHeaderSize = 44;
// The offsets that RFC 8536 allows (just under -25 and +26 hours).
constexpr std::int32_t kMinUtcOffset = -89'999;
constexpr std::int32_t kMaxUtcOffset = 93'599;

struct TzifHeader {
  char version = 0;
  std::uint64_t isutcnt = 0;
  std::uint64_t isstdcnt = 0;
  std::uint64_t leapcnt = 0;
  std::uint64_t timecnt = 0;
  std::uint64_t typecnt = 0;
  std::uint64_t charcnt = 0;

  // The size of the data block that follows the header.
  [[nodiscard]] std::uint64_t block_size(std::uint64_t time_size) const {
    // Per transition there is a time and a one-byte type index. Each type takes six bytes (offset,
    // flag, abbreviation index), followed by the abbreviation text, then a time plus a 4-byte
    // count per leap record, then one indicator byte each. With time_size 4, timecnt 2 and typecnt
    // 1, that is 8 + 2 + 6 = 16 bytes plus the rest.
    return timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) + isstdcnt + isutcnt;
  }
};

// Big-endian reads; every read is preceded by a `has` check.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  // Compares against the bytes remaining, so callers check once before each group of reads; u8,
  // u32 and i64 do no bounds checks themselves.
  [[nodiscard]] bool has(std::uint64_t count) const { return bytes_.size() - pos_ >= count; }
  void skip(std::uint64_t count) { pos_ += static_cast<std::size_t>(count); }
  [[nodiscard]] std::string_view rest() const { return bytes_.substr(pos_); }

  [[nodiscard]] std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  [[nodiscard]] std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | u8();
    return value;
  }
  [[nodiscard]] std::int64_t i64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | u8();
    return static_cast<std::int64_t>(value);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::expected<TzifHeader, std::string> read_header(ByteReader& reader) {
  if (!reader.has(kHeaderSize)) return std::unexpected("truncated header");
  if (!reader.rest().starts_with("TZif")) return std::unexpected("not a TZif file");
  reader.skip(4);
  TzifHeader header;
  header.version = static_cast<char>(reader.u8());
  // Version 1 files hold a NUL byte here; "2" to "4" mark the later versions.
  if (header.version != 0 && (header.version < '2' || header.version > '4')) {
    return std::unexpected("unsupported TZif version");
  }
  reader.skip(15);
  header.isutcnt = reader.u32();
  header.isstdcnt = reader.u32();
  header.leapcnt = reader.u32();
  header.timecnt = reader.u32();
  header.typecnt = reader.u32();
  header.charcnt = reader.u32();
  // A zero typecnt is refused, which lets from_tzif take type_offsets.front() without checking.
  // The indicator counts must be zero or equal to typecnt.
  if (header.typecnt == 0 || (header.isutcnt != 0 && header.isutcnt != header.typecnt) ||
      (header.isstdcnt != 0 && header.isstdcnt != header.typecnt)) {
    return std::unexpected("inconsistent counts");
  }
  return header;
}

// One slot per table zone; once guards the load, which sets either rules or failure.
struct LoadedZone {
  std::once_flag once;
  std::optional<ZoneRules> rules;
  std::string failure;
};

}  // namespace

std::expected<ZoneRules, std::string> ZoneRules::from_tzif(std::string_view bytes) {
  ByteReader reader(bytes);
  std::expected<TzifHeader, std::string> header = read_header(reader);
  if (!header) return std::unexpected(std::move(header).error());
  std::uint64_t time_size = 4;
  if (header->version != 0) {
    // Version 2 and later repeat the data with 64-bit times after the
    // 32-bit block, followed by the recurring rule.
    if (!reader.has(header->block_size(4))) return std::unexpected("truncated data");
    reader.skip(header->block_size(4));
    header = read_header(reader);
    if (!header) return std::unexpected(std::move(header).error());
    time_size = 8;
  }
  // Files with leap seconds count TAI-like seconds, not Unix seconds.
  if (header->leapcnt != 0) return std::unexpected("leap-second data is not supported");
  // This single check covers every read below, so the loops read without further checks.
  if (!reader.has(header->block_size(time_size))) return std::unexpected("truncated data");

  ZoneRules rules;
  rules.transitions_.reserve(static_cast<std::size_t>(header->timecnt));
  for (std::uint64_t i = 0; i < header->timecnt; ++i) {
    // 32-bit times are sign-extended through int32_t, so times before 1970 stay negative.
    const std::int64_t at = time_size == 8 ? reader.i64() : static_cast<std::int32_t>(reader.u32());
    // Times must be strictly ascending; the binary search in utc_offset depends on it.
    if (!rules.transitions_.empty() && at <= rules.transitions_.back()) {
      return std::unexpected("transitions out of order");
    }
    rules.transitions_.push_back(at);
  }
  std::vector<std::uint8_t> type_of_transition;
  type_of_transition.reserve(static_cast<std::size_t>(header->timecnt));
  for (std::uint64_t i = 0; i < header->timecnt; ++i) {
    const std::uint8_t type = reader.u8();
    if (type >= header->typecnt) return std::unexpected("transition type out of range");
    type_of_transition.push_back(type);
  }
  std::vector<std::int32_t> type_offsets;
  type_offsets.reserve(static_cast<std::size_t>(header->typecnt));
  for (std::uint64_t i = 0; i < header->typecnt; ++i) {
    const auto offset = static_cast<std::int32_t>(reader.u32());
    reader.skip(2);  // daylight-saving flag and abbreviation index
    if (offset < kMinUtcOffset || offset > kMaxUtcOffset) return std::unexpected("offset out of range");
    type_offsets.push_back(offset);
  }
  reader.skip(header->charcnt + header->isstdcnt + header->isutcnt);

  // Before the first transition, the first type's offset applies.
  rules.initial_offset_ = type_offsets.front();
  rules.offset_after_.reserve(type_of_transition.size());
  for (std::uint8_t type : type_of_transition) rules.offset_after_.push_back(type_offsets[type]);

  if (time_size == 8) {
    const std::string_view footer = reader.rest();
    const std::size_t end = footer.find('\n', 1);
    // The footer is a newline, the TZ string and another newline; an empty string between them
    // leaves rule_ unset.
    if (!footer.starts_with('\n') || end == std::string_view::npos) return std::unexpected("missing TZ rule");
    const std::string_view text = footer.substr(1, end - 1);
    if (!text.empty()) {
      rules.rule_ = PosixZoneRule::parse(text);
      if (!rules.rule_) return std::unexpected("unreadable TZ rule");
    }
  }
  return rules;
}

std::int32_t ZoneRules::utc_offset(std::int64_t unix_seconds) const {
  if (transitions_.empty()) return rule_ ? rule_->utc_offset(unix_seconds) : initial_offset_;
  if (unix_seconds < transitions_.front()) return initial_offset_;
  // A time exactly at the last transition, or after it when there is no rule, goes to the search
  // below.
  if (unix_seconds > transitions_.back() && rule_) return rule_->utc_offset(unix_seconds);
  const auto after = std::ranges::upper_bound(transitions_, unix_seconds);
  // upper_bound finds the first transition later than the time, so the one before it is the latest
  // at or before it. With transitions 100 and 200, time 100 gives offset_after_[0] and 250 gives
  // offset_after_[1]. The subtraction never goes below zero, since earlier times returned above.
  return offset_after_[static_cast<std::size_t>(after - transitions_.begin()) - 1];
}

Result<const ZoneRules*> zone_rules(std::size_t index) {
  // Static storage, so returned pointers stay valid for the life of the process. index must be
  // below kTimeZoneNameCount, because operator[] does not check.
  static std::array<LoadedZone, kTimeZoneNameCount> zones;
  LoadedZone& zone = zones[index];
  // call_once makes concurrent first callers wait for a single parse. A failure is stored too, so
  // later calls report the same reason without parsing again.
  std::call_once(zone.once, [&] {
    std::expected<ZoneRules, std::string> loaded = ZoneRules::from_tzif(embedded_zone_file(index));
    if (loaded) {
      zone.rules = std::move(*loaded);
    } else {
      zone.failure = std::move(loaded).error();
    }
  });
  if (!zone.rules) {
    return std::unexpected(
        Error("Could not load timezone '" + std::string(time_zone_name(index)) + "': " + zone.failure));
  }
  return &*zone.rules;
}

}  // namespace solvantrix::opawasm::builtins::impls::time::internal
