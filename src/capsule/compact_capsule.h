#pragma once

// An unsealed capsule as the read road keeps it: the same body as
// CapsuleBody, held compactly. Every distinct span tag is stored once, in a
// table, and cells refer to it by number; the bytes of all cells lie in one
// buffer (large cells, when the opener gives a CellStore, in its storage
// instead), and the rest of each cell (its length and its span tags) in a
// stream of small numbers of a few bytes each, read a row at a time. A
// CapsuleBody holds a byte vector and a list of whole tags per cell.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capsule/bytes.h"
#include "capsule/capsule.h"
#include "capsule/capsule_error.h"
#include "capsule/cell_store.h"
#include "capsule/cbor_reader.h"
#include "capsule/common.h"
#include "capsule/secret_bytes.h"
#include "capsule/varint.h"

namespace solvantrix::capsule {

// A span tag of a compact body; `tag` numbers it in the body's tag table.
struct SpanTagRef {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t tag = 0;
};

class CompactBody {
 public:
  // As in CapsuleBody. The decoder fills the first three from the stored
  // body and leaves open_token empty and disable_read_logging false.
  std::vector<CapsuleTag> capsule_tags;
  std::vector<Column> columns;
  std::vector<HookInfo> hook_info;
  std::string open_token;             // memory only
  bool disable_read_logging = false;  // memory only

  [[nodiscard]] std::size_t row_count() const { return rows_.size(); }
  [[nodiscard]] std::size_t cell_count(std::size_t row) const { return static_cast<std::size_t>(rows_[row].cells); }

  // The cells of one row, in order: next() moves to the first cell, then
  // to each following one, and is false after the last.
  class CellCursor {
   public:
    bool next() {
      if (left_ == 0) return false;
      if (started_) {
        skip_span_tags();
        if (in_store_) {
          ++stored_;
        } else {
          data_begin_ += data_size_;
        }
      }
      started_ = true;
      --left_;
      const std::uint64_t length = read_varint(at_);
      data_size_ = length >> 1;
      in_store_ = (length & 1) != 0;
      span_tag_count_ = read_varint(at_);
      return true;
    }
    [[nodiscard]] BytesView data() const {
      if (in_store_) return BytesView(stored_->bytes);
      return BytesView(data_ + data_begin_, static_cast<std::size_t>(data_size_));
    }
    // The cell's storage when it is in the opener's CellStore; else null.
    [[nodiscard]] const StoredCell* stored() const { return in_store_ ? stored_ : nullptr; }
    [[nodiscard]] std::uint64_t span_tag_count() const { return span_tag_count_; }
    // Calls visit(SpanTagRef) for each of the cell's span tags, in order.
    template <class Visit>
    void for_each_span_tag(Visit&& visit) const {
      const std::uint8_t* at = at_;
      for (std::uint64_t i = 0; i < span_tag_count_; ++i) {
        SpanTagRef ref;
        ref.tag = static_cast<std::uint32_t>(read_varint(at));
        ref.start = read_varint(at);
        ref.end = read_varint(at);
        visit(ref);
      }
    }

   private:
    friend class CompactBody;
    CellCursor(const std::uint8_t* data, std::uint64_t data_begin, const StoredCell* stored, const std::uint8_t* at,
               std::uint64_t cells)
        : data_(data), data_begin_(data_begin), stored_(stored), at_(at), left_(cells) {}
    void skip_span_tags() {
      for (std::uint64_t i = 0; i < 3 * span_tag_count_; ++i) static_cast<void>(read_varint(at_));
    }

    const std::uint8_t* data_;
    std::uint64_t data_begin_;
    std::uint64_t data_size_ = 0;
    const StoredCell* stored_;  // the next cell in the store, or the current one when in_store_
    bool in_store_ = false;
    const std::uint8_t* at_;
    std::uint64_t left_;
    std::uint64_t span_tag_count_ = 0;
    bool started_ = false;
  };
  [[nodiscard]] CellCursor cells(std::size_t row) const;

  // One cell, found by walking its row.
  struct Cell {
    BytesView data;
    std::vector<SpanTagRef> span_tags;
  };
  [[nodiscard]] Cell cell(std::size_t row, std::size_t index) const;

  // The distinct span tags of all cells, in order of first use.
  [[nodiscard]] const std::vector<CapsuleTag>& tags() const { return tags_; }

  // The bytes of all cells in the body's own buffer (not those in a
  // CellStore), and the number of cells.
  [[nodiscard]] std::size_t data_size() const { return data_.size(); }
  [[nodiscard]] std::uint64_t total_cells() const { return total_cells_; }
  // How many span tags the cells carry together.
  [[nodiscard]] std::uint64_t total_span_tags() const { return total_span_tags_; }

  // Decodes a stored CapsuleBody record: accepts and refuses exactly what
  // CapsuleBody::cbor_decode does, with the same failures; a failure to
  // get memory fails with "read failed: " and the system's text. Cells
  // longer than kLargestPackedCell, stored as definite-length byte
  // strings, go into `store` when one is given (and the input's length is
  // known, so that a declared length is checked before anything is
  // allocated for it): they are read into a buffer of the body's own, then
  // copied into the store's storage together, by several threads when
  // they are many (parallel_copy.h); the body keeps that storage, and the
  // buffer until release_buffer().
  [[nodiscard]] static CborResult<CompactBody> cbor_decode(CborReader& reader, const ItemHead& head,
                                                           CellStore* store = nullptr);

  // Overwrites every text and byte it holds with zeros (for a body whose
  // tag then failed to verify).
  void wipe();
  // Lets go of the buffer the stored cells were read into.
  void release_buffer() { buffer_.reset(); }

 private:
  // Where a row's cells begin in data_, in stored_ and in cells_, and how
  // many it has.
  struct Row {
    std::uint64_t data;
    std::uint64_t stored;
    std::uint64_t stream;
    std::uint64_t cells;
  };
  class Decoder;

  Bytes data_;
  std::vector<StoredCell> stored_;  // the cells in a CellStore, in order
  // Where the stored cells were read first, and how much of it they fill.
  std::shared_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_used_ = 0;
  // Per cell: its length, doubled, plus one when it is in stored_ rather
  // than data_; its number of span tags; and for each span tag its number
  // in tags_, its start and its end (varint.h).
  Bytes cells_;
  std::vector<Row> rows_;
  std::vector<CapsuleTag> tags_;
  std::uint64_t total_cells_ = 0;
  std::uint64_t total_span_tags_ = 0;
};

struct CompactCapsule {
  CapsuleHeader header;
  CompactBody body;
};

// SealedCapsule::unseal into a compact body: the same checks and failures
// (DecryptionFailure, CBORDecodeFailed); the sealed capsule is unchanged.
// Large cells go into `store` when one is given (CompactBody::cbor_decode);
// a body that fails has them wiped, one that verifies lets go of its
// buffer.
[[nodiscard]] Result<CompactCapsule> unseal_compact(const SealedCapsule& sealed, SecretBytes dek,
                                                    std::string open_token, bool disable_read_logging,
                                                    CellStore* store = nullptr);

}  // namespace solvantrix::capsule
