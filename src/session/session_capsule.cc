/*
 * Applies each capsule's policy to every cell on read and reports each read to the service's
 * access log. read walks the opened capsules in order and locks each capsule's shared policy
 * engine. It passes one growing ReturnedRecords through process_capsule, so the rows of every
 * capsule land in one flat set of buffers. process_capsule numbers every tag a cell can carry
 * (TagNumbers) and lets a per-column SpanWorkspace decide and render each cell. It drops a whole
 * record on DenyRecord by rolling back to a mark, and fails on DenyCapsule. ReturnedRecords keeps
 * cells as one byte buffer with cumulative end offsets, and flags the cells that refer to a stored
 * large cell instead of holding bytes.
 */
#include "session/session_capsule.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "api/apis/default_api.h"
#include "api/models/add_capsule_log_entry_request.h"
#include "capsule/varint.h"
#include "session/tag_summary.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

constexpr std::string_view kAccessLogOperation = "domain_add_access_log_entry";

// Marks a tag not yet copied into the returned tag table. process_capsule refuses capsules whose
// tag count reaches this value, so no real tag number equals it.
constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

// Builds the read entry from the per-outcome tag counters and the record counts that
// process_capsule gathered, and carries the capsule's open token.
api::models::AddCapsuleLogEntryRequest access_log_entry(const capsule::CompactCapsule& capsule,
                                                        const ReadParameters& read_parameters,
                                                        const ProcessMetadata& metadata) {
  api::models::AddCapsuleLogEntryRequest request;
  request.open_token = capsule.body.open_token;
  request.entry.operation = api::models::Operation::Read;
  api::models::NewAccessLogEntryReadInfo& info = request.entry.read_info;
  info.parameters.insert(read_parameters.begin(), read_parameters.end());
  info.allowed_tags = metadata.allowed_span_tags.summary();
  info.redacted_tags = metadata.redacted_span_tags.summary();
  info.tokenized_tags = metadata.tokenized_span_tags.summary();
  info.returned_records = metadata.allowed_records;
  info.filtered_records = metadata.filtered_records;
  return request;
}

// A log failure becomes an OPAError, and read fails even though the capsule's records were already
// processed.
Result<void> log_access(const api::apis::Configuration& client, const capsule::CompactCapsule& capsule,
                        api::models::AddCapsuleLogEntryRequest request) {
  return with_timeout(
      kAccessLogOperation, service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_add_access_log_entry(client, capsule.header.domain_id, capsule.header.capsule_id,
                                                      std::move(request), options);
      },
      [](auto result) -> Result<void> {
        if (!result) {
          return std::unexpected(make_error(SessionErrorKind::OPAError,
                                            "failed to log access operation: " + result.error().to_string()));
        }
        return {};
      });
}

// The tags a cell can carry, numbered for one capsule's read: its span tags
// by their number in the capsule's table, then the capsule-wide tags, then
// every column's tags, column after column.
class TagNumbers {
 public:
  // Example: 2 table tags, 1 capsule-wide tag, and columns with 3 and 2 tags give column_starts_
  // {3, 6} and a count of 8.
  explicit TagNumbers(const capsule::CompactBody& body) : body_(body) {
    std::size_t next = body.tags().size() + body.capsule_tags.size();
    column_starts_.reserve(body.columns.size());
    for (const capsule::Column& column : body.columns) {
      column_starts_.push_back(next);
      next += column.tags.size();
    }
    count_ = next;
  }

  [[nodiscard]] std::size_t count() const { return count_; }

  [[nodiscard]] const capsule::CapsuleTag& tag(std::size_t number) const {
    const std::size_t table = body_.tags().size();
    if (number < table) return body_.tags()[number];
    if (number < table + body_.capsule_tags.size()) return body_.capsule_tags[number - table];
    // upper_bound finds the first column that starts after `number`, and the one before it holds
    // the tag. With starts {3, 6}, number 7 lands in column 1 at offset 1.
    const auto column = std::upper_bound(column_starts_.begin(), column_starts_.end(), number) - 1;
    return body_.columns[static_cast<std::size_t>(column - column_starts_.begin())].tags[number - *column];
  }

  // The tags of the cursor's cell, of column `column`, span tags first,
  // into `out`.
  void cell_tags(const capsule::CompactBody::CellCursor& cell, std::size_t column, std::vector<CellTag>& out) const {
    out.clear();
    cell.for_each_span_tag([this, &out](const capsule::SpanTagRef& ref) {
      // Span tags keep their table index as their number, so a number below the table size means
      // the same here and in tag().
      out.push_back(CellTag{&body_.tags()[ref.tag], ref.start, ref.end, ref.tag, false});
    });
    std::size_t number = body_.tags().size();
    // Capsule-wide and column tags cover the whole cell: their start and end stay 0 and the whole
    // flag is set.
    for (const capsule::CapsuleTag& tag : body_.capsule_tags) out.push_back(whole(tag, number++));
    number = column_starts_[column];
    for (const capsule::CapsuleTag& tag : body_.columns[column].tags) out.push_back(whole(tag, number++));
  }

 private:
  static CellTag whole(const capsule::CapsuleTag& tag, std::size_t number) {
    return CellTag{&tag, 0, 0, static_cast<std::uint32_t>(number), true};
  }

  const capsule::CompactBody& body_;
  std::vector<std::size_t> column_starts_;
  std::size_t count_ = 0;
};

// Maps an outcome index to the counter it feeds. Any value other than Redacted or Tokenized,
// Allowed included, counts as allowed.
TagCounter& counter_of(ProcessMetadata& metadata, std::size_t outcome) {
  switch (static_cast<TagOutcome>(outcome)) {
    case TagOutcome::Redacted:
      return metadata.redacted_span_tags;
    case TagOutcome::Tokenized:
      return metadata.tokenized_span_tags;
    case TagOutcome::Allowed:
      break;
  }
  return metadata.allowed_span_tags;
}

}  // namespace

// A referring cell's bytes come from the stored cell. Otherwise cell_ends_ holds cumulative end
// offsets that may carry the kStored bit, so the bit is masked off the previous end. Example: ends
// {5, 12} give cell 1 the bytes 5 to 12.
capsule::BytesView ReturnedRecords::cell(std::size_t record, std::size_t index) const {
  if (const capsule::StoredCell* stored = stored_cell(record, index)) return capsule::BytesView(stored->bytes);
  const std::size_t number = cell_number(record, index);
  const std::uint64_t begin = number == 0 ? 0 : cell_ends_[number - 1] & ~kStored;
  return capsule::BytesView(bytes_.data() + begin, static_cast<std::size_t>(cell_ends_[number] - begin));
}

const capsule::StoredCell* ReturnedRecords::stored_cell(std::size_t record, std::size_t index) const {
  const std::size_t number = cell_number(record, index);
  if ((cell_ends_[number] & kStored) == 0) return nullptr;
  // stored_ stays in ascending cell order because refer_to records cell_ends_.size(), the index of
  // the cell being built, before end_cell runs. So lower_bound finds that cell's entry.
  const auto found = std::lower_bound(stored_.begin(), stored_.end(), number,
                                      [](const auto& entry, std::uint64_t n) { return entry.first < n; });
  return &found->second;
}

void ReturnedRecords::refer_to(const capsule::StoredCell& cell) {
  stored_.emplace_back(cell_ends_.size(), cell);
  refers_ = true;
}

// Each span tag is three varints (tag, start, end), in the order add_span_tag writes them.
// span_tag_ends_ gives each cell's cumulative end in span_tags_.
std::vector<ReturnedSpanTag> ReturnedRecords::span_tags(std::size_t record, std::size_t index) const {
  std::vector<ReturnedSpanTag> out;
  if (!has_span_tags()) return out;
  const std::size_t number = cell_number(record, index);
  const std::uint8_t* at = span_tags_.data() + (number == 0 ? 0 : span_tag_ends_[number - 1]);
  const std::uint8_t* const end = span_tags_.data() + span_tag_ends_[number];
  while (at != end) {
    ReturnedSpanTag span_tag;
    span_tag.tag = static_cast<std::uint32_t>(capsule::read_varint(at));
    span_tag.start = capsule::read_varint(at);
    span_tag.end = capsule::read_varint(at);
    out.push_back(span_tag);
  }
  return out;
}

void ReturnedRecords::add_span_tag(const ReturnedSpanTag& span_tag) {
  capsule::append_varint(span_tags_, span_tag.tag);
  capsule::append_varint(span_tags_, span_tag.start);
  capsule::append_varint(span_tags_, span_tag.end);
}

// Returned tag numbers follow the order in which tags were first added.
std::uint32_t ReturnedRecords::add_tag(const capsule::CapsuleTag& tag) {
  tags_.push_back(tag);
  return static_cast<std::uint32_t>(tags_.size() - 1);
}

void ReturnedRecords::end_cell() {
  // The kStored bit on the end offset marks a cell whose bytes live in the store. refers_ resets
  // so the next cell starts as an ordinary one.
  cell_ends_.push_back(bytes_.size() | (refers_ ? kStored : 0));
  refers_ = false;
  if (has_span_tags()) span_tag_ends_.push_back(span_tags_.size());
}

// Drops everything written since `mark` when a record is denied partway. record_ends_ is untouched
// because end_record has not yet run for that record.
void ReturnedRecords::roll_back(const Mark& mark) {
  bytes_.resize(mark.bytes);
  cell_ends_.resize(mark.cells);
  if (has_span_tags()) span_tag_ends_.resize(mark.cells);
  span_tags_.resize(mark.span_tags);
  stored_.resize(mark.stored);
  refers_ = false;
}

// Reservations add to the current sizes, since the records of earlier capsules may already sit in
// the buffers.
void ReturnedRecords::reserve(std::size_t records, std::size_t cells, std::size_t bytes, std::size_t span_tags) {
  record_ends_.reserve(record_ends_.size() + records);
  cell_ends_.reserve(cell_ends_.size() + cells);
  bytes_.reserve(bytes_.size() + bytes);
  if (!has_span_tags()) return;
  span_tag_ends_.reserve(span_tag_ends_.size() + cells);
  span_tags_.reserve(span_tags_.size() + span_tags);
}

Result<ProcessedCapsule> process_capsule(const capsule::CompactCapsule& capsule, const ReadParameters& read_parameters,
                                         PolicyEngine& engine, ReturnedRecords earlier) {
  const capsule::CompactBody& body = capsule.body;
  const std::size_t rows = body.row_count();
  // The access log counts records in 32 bits.
  if (rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "capsule holds " + std::to_string(rows) +
                                          " records, more than a 32-bit record count can hold"));
  }
  const TagNumbers numbers(body);
  // Refusing counts at or above kNoNumber keeps every tag number below the sentinel and within 32
  // bits.
  if (numbers.count() >= kNoNumber) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "capsule holds more tags than a read can number"));
  }

  // The records of earlier capsules carry over, so this capsule's cells are appended after theirs.
  ProcessedCapsule out{std::move(earlier), {}};
  ReturnedRecords& records = out.records;
  const bool return_span_tags = records.has_span_tags();
  // Every cell usually comes back with about its own bytes and one adjusted
  // tag per tag over it; all grow past this when they must.
  records.reserve(rows, body.total_cells(), body.data_size(),
                  3 * (body.total_span_tags() + body.total_cells() * body.capsule_tags.size()));
  const DomainIdentity no_domain_identity;
  // One per column: the cells of a column mostly make the same requests.
  std::vector<SpanWorkspace> workspaces(body.columns.size(), SpanWorkspace(read_parameters, no_domain_identity));
  const DecideRequest decide_request = [&engine](std::string_view request_text) { return engine.decide(request_text); };
  std::vector<CellTag> cell_tags;
  TagCounts counts(numbers.count());
  std::vector<std::uint32_t> returned_numbers;
  // Maps this capsule's tag numbers to the returned table. It is local to the call, so a tag that
  // two capsules share is added to the returned table once per capsule.
  if (return_span_tags) returned_numbers.assign(numbers.count(), kNoNumber);

  for (std::size_t row = 0; row < rows; ++row) {
    // The mark lets a record denied at a later cell drop the cells already written for it.
    const ReturnedRecords::Mark mark = records.mark();
    bool denied = false;
    capsule::CompactBody::CellCursor cell = body.cells(row);
    for (std::size_t index = 0; cell.next(); ++index) {
      // A row with more cells than columns is malformed and fails the whole read.
      if (index >= body.columns.size()) {
        return std::unexpected(
            make_error(SessionErrorKind::CapsuleError, "no column item at index " + std::to_string(index)));
      }
      const capsule::BytesView data = cell.data();
      numbers.cell_tags(cell, index, cell_tags);
      SpanWorkspace& workspace = workspaces[index];
      if (Result<void> decided = workspace.decide(cell_tags, data.size(), decide_request); !decided) {
        return std::unexpected(std::move(decided).error());
      }
      Result<PolicyDecision> outcome = PolicyDecision::NoMatch;
      // A stored cell goes by reference only when the workspace would render it unchanged. The
      // outcome then stays NoMatch, so the cell is kept.
      if (cell.stored() != nullptr && workspace.renders_unchanged(data.size())) {
        // A large cell shown as it is stays where the opener stored it.
        workspace.render_unchanged();
        records.refer_to(*cell.stored());
      } else {
        outcome = workspace.render(data, records.bytes());
      }
      if (!outcome) return std::unexpected(std::move(outcome).error());
      // DenyRecord stops at this cell, and the row's remaining cells are not visited.
      if (*outcome == PolicyDecision::DenyRecord) {
        denied = true;
        break;
      }
      if (*outcome == PolicyDecision::DenyCapsule) {
        return std::unexpected(make_error(SessionErrorKind::CapsuleError, "policy denied access to capsule"));
      }
      // Counts go per tag number and outcome, and feed the access-log summaries after the loop.
      workspace.count_tags(counts);
      if (return_span_tags) {
        workspace.for_each_adjusted_tag([&](const ReturnedSpanTag& span_tag) {
          std::uint32_t& returned = returned_numbers[span_tag.tag];
          // A tag is copied into the returned table the first time a kept cell carries it, and
          // later uses reuse its number.
          if (returned == kNoNumber) returned = records.add_tag(numbers.tag(span_tag.tag));
          records.add_span_tag(ReturnedSpanTag{span_tag.start, span_tag.end, returned});
        });
      }
      records.end_cell();
    }
    if (denied) {
      records.roll_back(mark);
      continue;
    }
    records.end_record();
    ++out.metadata.allowed_records;
  }
  // Example: 10 rows with 7 kept give 3 filtered records.
  out.metadata.filtered_records = static_cast<std::int32_t>(rows) - out.metadata.allowed_records;
  for (std::size_t number = 0; number < counts.size(); ++number) {
    for (std::size_t outcome = 0; outcome < kTagOutcomes; ++outcome) {
      // Each tag's count for each outcome goes into that outcome's counter, keyed by the tag
      // itself.
      counter_of(out.metadata, outcome).add(numbers.tag(number), counts[number][outcome]);
    }
  }
  return out;
}

SessionCapsule::SessionCapsule(std::string domain_id, api::apis::Configuration client,
                               std::vector<OpenedCapsule> capsules, std::string extra)
    : domain_id_(std::move(domain_id)),
      client_(std::move(client)),
      capsules_(std::move(capsules)),
      extra_(std::move(extra)) {}

Result<ReadAllResult> SessionCapsule::read_all(ReadParameters read_parameters) const {
  return read(read_parameters, SpanTagOutput::kReturn);
}

Result<ReadAllResult> SessionCapsule::read_all_without_span_tags(ReadParameters read_parameters) const {
  return read(read_parameters, SpanTagOutput::kOmit);
}

Result<ReadAllResult> SessionCapsule::read(const ReadParameters& read_parameters, SpanTagOutput span_tags) const {
  // One ReturnedRecords gathers all capsules. It is moved into process_capsule and back out for
  // each capsule.
  ReadAllResult out{{}, {}, ReturnedRecords(span_tags)};
  for (const auto& [shared_engine, capsule] : capsules_) {
    if (!shared_engine || !shared_engine->engine) {
      return std::unexpected(make_error(SessionErrorKind::OPAError, "capsule has no policy engine"));
    }
    // Held for the whole capsule, its access-log entry included; never two
    // engines at once.
    std::lock_guard<std::mutex> lock(shared_engine->mutex);
    // The columns come from the first capsule only, and later capsules' columns are not compared.
    if (out.columns.empty()) out.columns = capsule.body.columns;

    Result<ProcessedCapsule> processed =
        process_capsule(capsule, read_parameters, *shared_engine->engine, std::move(out.records));
    if (!processed) return std::unexpected(std::move(processed).error());
    out.records = std::move(processed->records);
    out.capsule_tags.insert(out.capsule_tags.end(), capsule.body.capsule_tags.begin(),
                            capsule.body.capsule_tags.end());

    // Capsules with read logging disabled skip the log call, but their records are still returned.
    if (capsule.body.disable_read_logging) continue;
    Result<void> logged = log_access(client_, capsule, access_log_entry(capsule, read_parameters, processed->metadata));
    // A failed log fails the whole read, including the capsules already processed.
    if (!logged) return std::unexpected(std::move(logged).error());
  }
  return out;
}

// The ids follow the order of capsules_, one per opened capsule.
std::vector<std::string> SessionCapsule::capsule_ids() const {
  std::vector<std::string> ids;
  ids.reserve(capsules_.size());
  for (const auto& [engine, capsule] : capsules_) ids.push_back(capsule.header.capsule_id);
  return ids;
}

}  // namespace solvantrix::session
