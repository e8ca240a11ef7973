#pragma once

// What opening a bundle gives: the opened data capsules with their policy
// engines, and the bundle's extra text. Reading applies each capsule's read
// policy and reports every read to the service's access log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "capsule/cell_store.h"
#include "capsule/compact_capsule.h"
#include "session/policy_engine.h"
#include "session/session_error.h"
#include "session/spans.h"
#include "session/tag_summary.h"

namespace solvantrix::session {

// Whether a read returns the adjusted span tags of the cells it returns.
enum class SpanTagOutput : std::uint8_t { kOmit, kReturn };

// The records a read returns, one after the other: the bytes of every cell
// in one buffer (a large cell that reads back unchanged from an opener's
// CellStore is kept as a reference to that storage instead), and, when the
// read returns them, every cell's adjusted span tags, which name their tags
// by number in tags(), kept as a stream of small numbers.
class ReturnedRecords {
 public:
  explicit ReturnedRecords(SpanTagOutput span_tags = SpanTagOutput::kOmit) : span_tag_output_(span_tags) {}

  [[nodiscard]] std::size_t size() const { return record_ends_.size(); }
  [[nodiscard]] std::size_t cell_count(std::size_t record) const { return record_ends_[record] - first_cell(record); }
  [[nodiscard]] capsule::BytesView cell(std::size_t record, std::size_t index) const;
  // The storage of a cell kept as a reference to its CellStore; else null.
  [[nodiscard]] const capsule::StoredCell* stored_cell(std::size_t record, std::size_t index) const;
  [[nodiscard]] bool has_span_tags() const { return span_tag_output_ == SpanTagOutput::kReturn; }
  // Empty when the read returns no span tags.
  [[nodiscard]] std::vector<ReturnedSpanTag> span_tags(std::size_t record, std::size_t index) const;
  [[nodiscard]] const std::vector<capsule::CapsuleTag>& tags() const { return tags_; }

  // ---- Building, for the reader: a cell's bytes are appended to bytes()
  // (or, for a cell that reads back as the bytes of its storage in a
  // CellStore, that storage given to refer_to()) and each of its span tags
  // given to add_span_tag(), then end_cell(); a record ends with
  // end_record(), or is dropped again with roll_back() to the mark() taken
  // before it.
  [[nodiscard]] capsule::Bytes& bytes() { return bytes_; }
  void refer_to(const capsule::StoredCell& cell);
  void add_span_tag(const ReturnedSpanTag& span_tag);
  // The number of a copy of `tag` in tags().
  [[nodiscard]] std::uint32_t add_tag(const capsule::CapsuleTag& tag);
  void end_cell();
  void end_record() { record_ends_.push_back(cell_ends_.size()); }
  struct Mark {
    std::size_t bytes, cells, span_tags, stored;
  };
  [[nodiscard]] Mark mark() const { return {bytes_.size(), cell_ends_.size(), span_tags_.size(), stored_.size()}; }
  void roll_back(const Mark& mark);
  void reserve(std::size_t records, std::size_t cells, std::size_t bytes, std::size_t span_tags);

 private:
  [[nodiscard]] std::size_t first_cell(std::size_t record) const { return record == 0 ? 0 : record_ends_[record - 1]; }
  [[nodiscard]] std::size_t cell_number(std::size_t record, std::size_t index) const {
    return first_cell(record) + index;
  }

  // Marks an entry of cell_ends_ whose cell is one of stored_.
  static constexpr std::uint64_t kStored = std::uint64_t{1} << 63;

  SpanTagOutput span_tag_output_;
  capsule::Bytes bytes_;
  std::vector<std::uint64_t> cell_ends_;  // per cell, the end of its bytes in bytes_, with kStored
  // The cells kept as references, by cell number, in order.
  std::vector<std::pair<std::uint64_t, capsule::StoredCell>> stored_;
  bool refers_ = false;  // the cell being built is a reference
  std::vector<std::uint64_t> record_ends_;  // per record, the end of its cells in cell_ends_
  // Per span tag, its tag's number, start and end (capsule/varint.h).
  capsule::Bytes span_tags_;
  std::vector<std::uint64_t> span_tag_ends_;  // per cell, the end of its span tags in span_tags_
  std::vector<capsule::CapsuleTag> tags_;
};

// The statistics of reading one capsule, with the access log's three tag
// summaries counted as the tags come (a list of every adjusted tag would
// grow with the tags active over every span).
struct ProcessMetadata {
  std::int32_t allowed_records = 0;
  std::int32_t filtered_records = 0;
  TagCounter allowed_span_tags;
  TagCounter redacted_span_tags;
  TagCounter tokenized_span_tags;
};

// What one capsule returns.
struct ProcessedCapsule {
  ReturnedRecords records;
  ProcessMetadata metadata;
};

// The result of read_all; records of all capsules in capsule order.
struct ReadAllResult {
  std::vector<capsule::CapsuleTag> capsule_tags;
  std::vector<capsule::Column> columns;
  ReturnedRecords records;
};

// Reads one capsule through `engine`, whose lock the caller holds: every
// cell cut into spans and rendered by their decisions, records denied by the
// policy left out, and the tags of every rendered cell counted by decision
// (those of a denied record's earlier cells included). The records come
// after `earlier` (those of the capsules read before, or none), in one
// buffer, with span tags where `earlier` returns them. Fails with
// CapsuleError "no column item at index <i>" for a cell beyond the columns,
// CapsuleError "policy denied access to capsule", or the failure of a span.
[[nodiscard]] Result<ProcessedCapsule> process_capsule(const capsule::CompactCapsule& capsule,
                                                       const ReadParameters& read_parameters, PolicyEngine& engine,
                                                       ReturnedRecords earlier);

class SessionCapsule {
 public:
  using OpenedCapsule = std::pair<PolicyEngineHandle, capsule::CompactCapsule>;

  SessionCapsule(std::string domain_id, api::apis::Configuration client, std::vector<OpenedCapsule> capsules,
                 std::string extra);

  // Reads every capsule through its policy, one engine lock at a time, and
  // sends one access-log entry per capsule unless its read context
  // disables read logging. Safe to call from several threads at once.
  [[nodiscard]] Result<ReadAllResult> read_all(ReadParameters read_parameters) const;
  // read_all for a caller that wants no span tags: the same reads, results
  // and access-log entries, without the records' span tags, at less cost.
  [[nodiscard]] Result<ReadAllResult> read_all_without_span_tags(ReadParameters read_parameters) const;

  [[nodiscard]] std::vector<std::string> capsule_ids() const;
  [[nodiscard]] std::string extra_data() const { return extra_; }
  [[nodiscard]] const std::string& domain_id() const { return domain_id_; }
  [[nodiscard]] const std::vector<OpenedCapsule>& capsules() const { return capsules_; }

 private:
  [[nodiscard]] Result<ReadAllResult> read(const ReadParameters& read_parameters, SpanTagOutput span_tags) const;

  std::string domain_id_;
  api::apis::Configuration client_;
  std::vector<OpenedCapsule> capsules_;
  std::string extra_;
};

}  // namespace solvantrix::session
