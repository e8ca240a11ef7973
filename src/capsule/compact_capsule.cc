/*
 * Opens a sealed compact capsule by decrypting the body through GcmOpener while a CborReader
 * decodes it into a CompactBody. The body keeps small cells' bytes packed in one vector and large
 * cells in storage from a CellStore, if one is given. Each cell's length and span tags are kept as
 * varints in one stream, with each tag replaced by its number in a table of distinct tags that
 * TagNumbering builds. Rows record where each row starts in these streams. The Decoder fills them
 * while reading, store_cells() copies large cells out once the whole record has decoded, and
 * unseal_compact returns the body only after the GCM tag verifies, wiping it on failure.
 */
#include "capsule/compact_capsule.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "capsule/aes_gcm_stream.h"
#include "capsule/cbor_record.h"
#include "capsule/cbor_shortcut.h"
#include "capsule/large_buffer.h"
#include "capsule/parallel_copy.h"
#include "capsule/varint.h"

namespace solvantrix::capsule {
namespace {

// Table numbers are 32 bits wide.
constexpr std::size_t kMaxTags = std::numeric_limits<std::uint32_t>::max() - 1;

// The view borrows the tag's strings, so it is valid only while the tag lives unchanged.
TagView view_of(const CapsuleTag& tag) { return TagView{tag.name, tag.tag_type, tag.value, tag.source, tag.hook_version}; }

// The cheap fields are compared first, and the strings only when those match.
bool same(const CapsuleTag& tag, const TagView& view) {
  return tag.tag_type == view.tag_type && tag.hook_version == view.hook_version && tag.name == view.name &&
         tag.value == view.value && tag.source == view.source;
}

// Hashes the name, then mixes in the hashes of value and source, the type, and each version part.
// Equality is decided by same(), so a collision only costs an extra probe.
std::uint64_t hash_of(const TagView& tag) {
  std::uint64_t h = std::hash<std::string_view>{}(tag.name);
  const auto mix = [&h](std::uint64_t value) { h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(tag.value));
  mix(std::hash<std::string_view>{}(tag.source));
  mix(static_cast<std::uint64_t>(tag.tag_type));
  // Going through uint32 keeps a negative part from sign-extending into the high bits.
  for (std::int32_t part : tag.hook_version) mix(static_cast<std::uint32_t>(part));
  return h;
}

// An allocation failure is reported as a reader error carrying the system's ENOMEM message.
CborError no_memory(const CborReader& reader) {
  return reader.error("read failed: " + std::error_code(ENOMEM, std::system_category()).message());
}

// Numbers distinct tags in order of first use: open addressing over the
// table's own entries, so a tag seen before costs a hash and a comparison,
// and only a new one is copied.
class TagNumbering {
 public:
  explicit TagNumbering(std::vector<CapsuleTag>& tags) : tags_(tags) {}

  // The check is written as a subtraction so that tags_.size() + count cannot overflow.
  [[nodiscard]] bool has_room_for(std::size_t count) const { return count <= kMaxTags - tags_.size(); }

  // The tag's number, the tag added if it is new; nullopt when the table is
  // full.
  template <class Make>
  std::optional<std::uint32_t> number(const TagView& view, Make&& make) {
    const std::uint64_t hash = hash_of(view);
    // Growing before the probe keeps the table at most half full, so an empty slot always ends the
    // probe. Example: with 32 tags in 64 slots, adding one needs 66 > 64, so the table grows to
    // 128.
    if (2 * (tags_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    // Table sizes are 64 doubled, always a power of two, so the mask wraps the linear probe.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.number == 0) {
        // When the table is full, nothing is added and the caller gets nullopt.
        if (!has_room_for(1)) return std::nullopt;
        tags_.push_back(make());
        slot = Slot{hash, static_cast<std::uint32_t>(tags_.size())};
        return slot.number - 1;
      }
      // Stored hashes are compared first, so the strings are compared only on a hash match.
      if (slot.hash == hash && same(tags_[slot.number - 1], view)) return slot.number - 1;
    }
  }

  // Copies the strings, because the view borrows them from the input.
  std::optional<std::uint32_t> number(const TagView& view) {
    return number(view, [&view] {
      return CapsuleTag{std::string(view.name), view.tag_type, std::string(view.value), std::string(view.source),
                        view.hook_version};
    });
  }

  std::optional<std::uint32_t> number(CapsuleTag&& tag) {
    // view_of(tag) is used for hashing and comparing only before make() moves the tag out, so the
    // move never invalidates a view still in use.
    return number(view_of(tag), [&tag] { return std::move(tag); });
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = 0;  // the tag's number plus one; 0 for an empty slot
  };

  // Rehashes by each slot's stored hash, so no tag is hashed again. Tag numbers are unchanged.
  void grow() {
    std::vector<Slot> grown(std::max<std::size_t>(64, 2 * slots_.size()));
    const std::size_t mask = grown.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.number == 0) continue;
      std::size_t i = slot.hash & mask;
      while (grown[i].number != 0) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots_ = std::move(grown);
  }

  std::vector<CapsuleTag>& tags_;
  std::vector<Slot> slots_;
};

// Reserves min(wanted, bound), and only if that exceeds the current capacity. Any failure to
// reserve is swallowed.
template <class T>
void reserve_bounded(std::vector<T>& items, std::uint64_t wanted, std::uint64_t bound) {
  const std::uint64_t count = std::min(wanted, bound);
  if (count <= items.capacity()) return;
  try {
    items.reserve(static_cast<std::size_t>(count));
  } catch (const std::exception&) {
    // Only a head start: the items still grow as they come.
  }
}

// Overwrites the characters in place with OPENSSL_cleanse.
void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe_tag(CapsuleTag& tag) {
  wipe_text(tag.name);
  wipe_text(tag.value);
  wipe_text(tag.source);
}

}  // namespace

// Decodes the rows field straight into the body's tables.
class CompactBody::Decoder {
 public:
  Decoder(CompactBody& body, CellStore* store) : body_(body), numbering_(body.tags_), store_(store) {}

  // Each row pushes a Row with the current ends of data_, to_store_ and cells_, and a cell count
  // of zero that end_cell() raises. Because stored_ is later filled in to_store_ order, the stored
  // index also indexes stored_.
  CborResult<Decoded> rows(CborReader& reader, const ItemHead& head) {
    const std::optional<std::uint64_t> declared =
        head.major == MajorType::kArray && !head.indefinite ? std::optional(head.argument) : std::nullopt;
    const std::uint64_t start = reader.offset();
    return decode_each(reader, head, [&](CborReader& r, const ItemHead& h) -> CborResult<Decoded> {
      body_.rows_.push_back(Row{body_.data_.size(), to_store_.size(), body_.cells_.size(), 0});
      CborResult<Decoded> done = decode_each(r, h, [this](CborReader& rr, const ItemHead& hh) { return cell(rr, hh); });
      if (!done) return done;
      // Reservation happens once, after the first row, and only for a definite array declaring
      // more rows.
      if (body_.rows_.size() == 1 && declared && *declared > 1) reserve_like_first_row(r, *declared, start);
      return done;
    });
  }

 private:
  struct PendingSpanTag {
    TagView tag;
    std::uint64_t start;
    std::uint64_t end;
  };

  // The rows to come are taken to be like the first: their bytes and cells
  // are reserved for at once, as far as the input can hold them.
  void reserve_like_first_row(const CborReader& reader, std::uint64_t declared, std::uint64_t rows_start) {
    const std::uint64_t left = reader.remaining();
    if (left == kUnknownLength) return;
    // The max with 1 keeps the division below from dividing by zero.
    const std::uint64_t first_row_bytes = std::max<std::uint64_t>(reader.offset() - rows_start, 1);
    const std::uint64_t rows = std::min(declared - 1, left / first_row_bytes + 1);
    const auto scaled = [rows](std::uint64_t per_row) {
      return per_row > std::numeric_limits<std::uint64_t>::max() / (rows + 1) ? std::numeric_limits<std::uint64_t>::max()
                                                                              : per_row * (rows + 1);
    };
    // A cell's entry mostly takes fewer bytes than its encoding: the input
    // bounds what is reserved.
    reserve_bounded(body_.rows_, rows + 1, left + 1);
    reserve_bounded(body_.cells_, scaled(body_.cells_.size()), body_.cells_.size() + left);
    reserve_bounded(body_.data_, scaled(body_.data_.size()), body_.data_.size() + left);
  }

  CborResult<Decoded> cell(CborReader& reader, const ItemHead& head) {
    // cell_start_ marks where this cell's bytes begin in data_, so end_cell() can measure a packed
    // cell's length.
    cell_start_ = body_.data_.size();
    in_store_ = false;
    if (take_shortcut(reader, head, 2, kCellNesting, [this](Shortcut& cut) { return cell_at_hand(cut); })) {
      return Decoded{};
    }
    refs_.clear();
    auto fields = decode_record(
        reader, head, [this](CborReader& r, const ItemHead& h) { return cell_data(r, h); },
        [this](CborReader& r, const ItemHead& h) { return cell_span_tags(r, h); });
    if (!fields) return std::unexpected(std::move(fields).error());
    end_cell();
    return Decoded{};
  }

  // The whole cell is read before anything is kept, so that a cell left to
  // the general road leaves no trace.
  bool cell_at_hand(Shortcut& cut) {
    BytesView data;
    std::uint64_t count = 0;
    if (!cut.bytes(data, kShortcutCell) || !cut.head(MajorType::kArray, count)) return false;
    // Each span tag takes more than a byte: a count beyond the bytes at
    // hand cannot be met, and allocates nothing.
    if (count > cut.left() || !numbering_.has_room_for(static_cast<std::size_t>(count))) return false;
    pending_.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      PendingSpanTag span{};
      if (!cut.array(3) || !cut.span_tag_fields(span.tag, span.start, span.end)) return false;
      pending_.push_back(span);
    }
    body_.data_.insert(body_.data_.end(), data.begin(), data.end());
    refs_.clear();
    for (const PendingSpanTag& span : pending_) {
      refs_.push_back(SpanTagRef{span.start, span.end, *numbering_.number(span.tag)});
    }
    end_cell();
    return true;
  }

  // A definite byte string longer than kLargestPackedCell (4097 bytes or more) goes to the store,
  // and only when there is a store and the input length is known. A 4096-byte cell stays packed.
  // Other byte strings are appended to data_ directly, and any other head is handed to
  // decode_byte_buffer.
  CborResult<Decoded> cell_data(CborReader& reader, const ItemHead& head) {
    if (store_ != nullptr && head.major == MajorType::kBytes && !head.indefinite &&
        head.argument > kLargestPackedCell && reader.remaining() != kUnknownLength) {
      return stored_cell_data(reader, head);
    }
    if (head.major == MajorType::kBytes) {
      if (CborResult<void> ok = reader.append_byte_string(head, body_.data_); !ok) {
        return std::unexpected(std::move(ok).error());
      }
      return Decoded{};
    }
    CborResult<Bytes> bytes = decode_byte_buffer(reader, head);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    body_.data_.insert(body_.data_.end(), bytes->begin(), bytes->end());
    return Decoded{};
  }

  // Each span tag is decoded in full, then its tag is moved into the numbering, which fails only
  // when the table is full.
  CborResult<Decoded> cell_span_tags(CborReader& reader, const ItemHead& head) {
    return decode_each(reader, head, [this](CborReader& r, const ItemHead& h) -> CborResult<Decoded> {
      CborResult<SpanTag> span = SpanTag::cbor_decode(r, h);
      if (!span) return std::unexpected(std::move(span).error());
      std::optional<std::uint32_t> number = numbering_.number(std::move(span->tag));
      if (!number) return std::unexpected(r.error("more distinct span tags than a capsule can number"));
      refs_.push_back(SpanTagRef{span->start, span->end, *number});
      return Decoded{};
    });
  }

  // A large cell into the body's buffer, for store_cells() to copy into
  // the opener's store.
  CborResult<Decoded> stored_cell_data(CborReader& reader, const ItemHead& head) {
    // The declared length is checked against the input before anything is
    // allocated for it.
    if (CborResult<void> ok = reader.check_declared(head.argument, 1); !ok) return std::unexpected(std::move(ok).error());
    const auto size = static_cast<std::size_t>(head.argument);
    // The first large cell allocates one buffer of all the input that remains, and every later
    // large cell is carved from it. Example: 10000 bytes remain at a 5000-byte cell. A following
    // 6000-byte cell exceeds the 5000 bytes still free and fails as an end of input.
    if (!body_.buffer_) {
      // What is left of the input bounds every large cell still to come.
      buffer_size_ = static_cast<std::size_t>(reader.remaining());
      body_.buffer_ = allocate_large(buffer_size_);
      if (!body_.buffer_) return std::unexpected(no_memory(reader));
    }
    if (size > buffer_size_ - body_.buffer_used_) return std::unexpected(reader.error("unexpected end of input"));
    const std::span<std::uint8_t> place(body_.buffer_.get() + body_.buffer_used_, size);
    // The space is counted before the read, so wipe() also cleanses a partly read cell.
    body_.buffer_used_ += size;
    if (CborResult<void> ok = reader.read_byte_string_into(head, place); !ok) return std::unexpected(std::move(ok).error());
    to_store_.push_back(place);
    in_store_ = true;
    return Decoded{};
  }

 public:
  // Gives each large cell storage of the store, in order, and copies it
  // there.
  CborResult<void> store_cells(const CborReader& reader) {
    if (to_store_.empty()) return {};
    std::vector<CopyJob> jobs;
    jobs.reserve(to_store_.size());
    body_.stored_.reserve(to_store_.size());
    for (const std::span<std::uint8_t> cell : to_store_) {
      std::optional<StoredCell> stored = store_->store(cell.size());
      if (!stored || stored->bytes.size() != cell.size()) return std::unexpected(no_memory(reader));
      body_.stored_.push_back(std::move(*stored));
      jobs.push_back(CopyJob{cell, body_.stored_.back().bytes.data()});
    }
    copy_all(jobs);
    return {};
  }

 private:

  // Each entry is the length times two, with the low bit set for a stored cell, then the span-tag
  // count, then each tag's number, start and end, all as varints. Example: a packed 10-byte cell
  // with tag 3 over [0,4) gives 20, 1, 3, 0, 4.
  void end_cell() {
    Bytes& cells = body_.cells_;
    if (in_store_) {
      append_varint(cells, to_store_.back().size() * 2 + 1);
    } else {
      append_varint(cells, (body_.data_.size() - cell_start_) * 2);
    }
    append_varint(cells, refs_.size());
    for (const SpanTagRef& ref : refs_) {
      append_varint(cells, ref.tag);
      append_varint(cells, ref.start);
      append_varint(cells, ref.end);
    }
    ++body_.rows_.back().cells;
    ++body_.total_cells_;
    body_.total_span_tags_ += refs_.size();
  }

  CompactBody& body_;
  TagNumbering numbering_;
  CellStore* store_;
  std::vector<std::span<std::uint8_t>> to_store_;  // the large cells, in the body's buffer
  // The size of the large buffer, zero until the first large cell.
  std::size_t buffer_size_ = 0;
  std::uint64_t cell_start_ = 0;
  bool in_store_ = false;  // the cell at hand goes into the store
  // Reused across cells, so a shortcut cell does not allocate anew.
  std::vector<PendingSpanTag> pending_;
  // The span-tag references of the cell in hand, written out by end_cell().
  std::vector<SpanTagRef> refs_;
};

CompactBody::CellCursor CompactBody::cells(std::size_t row) const {
  const Row& r = rows_[row];
  return CellCursor(data_.data(), r.data, stored_.data() + r.stored, cells_.data() + r.stream, r.cells);
}

// The first next() moves onto cell 0, so the cursor advances index + 1 times, which is linear in
// index. The span-tag references are copied out.
CompactBody::Cell CompactBody::cell(std::size_t row, std::size_t index) const {
  CellCursor cursor = cells(row);
  for (std::size_t i = 0; i <= index; ++i) cursor.next();
  Cell out{cursor.data(), {}};
  cursor.for_each_span_tag([&out](const SpanTagRef& ref) { out.span_tags.push_back(ref); });
  return out;
}

// The rows field is decoded by the Decoder straight into the body's tables, so its own result is
// left unused. A failure while decoding or storing wipes whatever was decoded. bad_alloc and
// length_error become the no-memory error.
CborResult<CompactBody> CompactBody::cbor_decode(CborReader& reader, const ItemHead& head, CellStore* store) {
  try {
    CompactBody body;
    Decoder decoder(body, store);
    auto fields = decode_record(
        reader, head, &decode_list_of<CapsuleTag>, &decode_list_of<Column>,
        [&decoder](CborReader& r, const ItemHead& h) { return decoder.rows(r, h); }, &decode_list_of<HookInfo>);
    if (!fields) {
      body.wipe();
      return std::unexpected(std::move(fields).error());
    }
    if (CborResult<void> stored = decoder.store_cells(reader); !stored) {
      body.wipe();
      return std::unexpected(std::move(stored).error());
    }
    auto& [capsule_tags, columns, rows, hook_info] = *fields;
    body.capsule_tags = std::move(capsule_tags);
    body.columns = std::move(columns);
    body.hook_info = std::move(hook_info);
    return body;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory(reader));
  } catch (const std::length_error&) {
    return std::unexpected(no_memory(reader));
  }
}

// Cleanses the plaintext in place, including packed bytes, stored cells, the used part of the
// large buffer and every tag, column and hook text. It frees nothing.
void CompactBody::wipe() {
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  for (const StoredCell& cell : stored_) {
    if (!cell.bytes.empty()) OPENSSL_cleanse(cell.bytes.data(), cell.bytes.size());
  }
  if (buffer_used_ > 0) OPENSSL_cleanse(buffer_.get(), buffer_used_);
  for (CapsuleTag& tag : tags_) wipe_tag(tag);
  for (CapsuleTag& tag : capsule_tags) wipe_tag(tag);
  for (Column& column : columns) {
    wipe_text(column.name);
    for (CapsuleTag& tag : column.tags) wipe_tag(tag);
  }
  for (HookInfo& hook : hook_info) {
    wipe_text(hook.name);
    wipe_text(hook.version);
  }
}

Result<CompactCapsule> unseal_compact(const SealedCapsule& sealed, SecretBytes dek, std::string open_token,
                                      bool disable_read_logging, CellStore* store) {
  // As unseal: decoded while decrypted, and nothing decoded leaves before
  // the tag has verified; a tag failure outranks a decoding failure.
  Result<GcmOpener> opener = GcmOpener::open(dek.view(), sealed.body.view());
  if (!opener) return std::unexpected(std::move(opener).error());
  CborReader reader(*opener);
  // Decoding runs in a lambda, so its failure is kept while finish() still runs to check the tag.
  CborResult<CompactBody> decoded = [&reader, store]() -> CborResult<CompactBody> {
    CborResult<ItemHead> head = reader.read_head();
    if (!head) return std::unexpected(std::move(head).error());
    return CompactBody::cbor_decode(reader, *head, store);
  }();
  if (Result<void> verified = opener->finish(); !verified) {
    if (decoded) decoded->wipe();
    return std::unexpected(std::move(verified).error());
  }
  // A decoding failure is reported only once the tag has verified.
  if (!decoded) return std::unexpected(CapsuleError{CapsuleErrorKind::CBORDecodeFailed, decoded.error().to_string()});
  decoded->open_token = std::move(open_token);
  decoded->disable_read_logging = disable_read_logging;
  // The plaintext verified: the cells are where they stay.
  decoded->release_buffer();
  return CompactCapsule{sealed.header, std::move(*decoded)};
}

}  // namespace solvantrix::capsule
