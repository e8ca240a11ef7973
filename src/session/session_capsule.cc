#include "session/session_capsule.h"

#include <cstddef>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "api/apis/default_api.h"
#include "api/models/add_capsule_log_entry_request.h"
#include "session/tag_summary.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

constexpr std::string_view kAccessLogOperation = "domain_add_access_log_entry";

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::vector<capsule::SpanTag>& list_of(ProcessMetadata& metadata, PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Redact:
      return metadata.redacted_span_tags;
    case PolicyDecision::Tokenize:
      return metadata.tokenized_span_tags;
    case PolicyDecision::Allow:
    case PolicyDecision::NoMatch:
    case PolicyDecision::DenyRecord:
    case PolicyDecision::DenyCapsule:
      break;
  }
  return metadata.allowed_span_tags;
}

// The three summaries of an access-log entry, counted while reading.
struct TagCounters {
  TagCounter allowed;
  TagCounter redacted;
  TagCounter tokenized;

  void add(PolicyDecision decision, const capsule::SpanTag& span_tag) {
    switch (decision) {
      case PolicyDecision::Redact:
        redacted.add(span_tag.tag);
        return;
      case PolicyDecision::Tokenize:
        tokenized.add(span_tag.tag);
        return;
      case PolicyDecision::Allow:
      case PolicyDecision::NoMatch:
      case PolicyDecision::DenyRecord:
      case PolicyDecision::DenyCapsule:
        allowed.add(span_tag.tag);
        return;
    }
  }
};

api::models::AddCapsuleLogEntryRequest access_log_entry(const capsule::Capsule& capsule,
                                                        const ReadParameters& read_parameters,
                                                        const ProcessMetadata& metadata, const TagCounters& tags) {
  api::models::AddCapsuleLogEntryRequest request;
  request.open_token = capsule.body.open_token;
  request.entry.operation = api::models::Operation::Read;
  api::models::NewAccessLogEntryReadInfo& info = request.entry.read_info;
  info.parameters.insert(read_parameters.begin(), read_parameters.end());
  info.allowed_tags = tags.allowed.summary();
  info.redacted_tags = tags.redacted.summary();
  info.tokenized_tags = tags.tokenized.summary();
  info.returned_records = metadata.allowed_records;
  info.filtered_records = metadata.filtered_records;
  return request;
}

Result<void> log_access(const api::apis::Configuration& config, const capsule::Capsule& capsule,
                        api::models::AddCapsuleLogEntryRequest request) {
  return with_timeout(
      kAccessLogOperation, service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_add_access_log_entry(config, capsule.header.domain_id, capsule.header.capsule_id,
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

// Reads one capsule; `report(decision, span_tag)` gets every adjusted tag of
// every rendered cell, those of a denied record's earlier cells included.
// Without `keep_span_tags` the result's span_tags stay empty.
template <class Report>
Result<ProcessedCapsule> process_with(const capsule::Capsule& capsule, const ReadParameters& read_parameters,
                                      PolicyEngine& engine, Report&& report, bool keep_span_tags = true) {
  const std::vector<capsule::Column>& columns = capsule.body.columns;
  const std::vector<std::vector<capsule::DataElement>>& rows = capsule.body.rows;
  // The access log counts records in 32 bits.
  if (rows.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "capsule holds " + std::to_string(rows.size()) +
                                          " records, more than a 32-bit record count can hold"));
  }

  ProcessedCapsule out;
  out.data.reserve(rows.size());
  if (keep_span_tags) out.span_tags.reserve(rows.size());
  const std::map<std::string, std::string> no_domain_identity;
  // One per column: the cells of a column mostly make the same requests.
  std::vector<SpanWorkspace> workspaces(columns.size());
  EnforcementResult rendered;
  std::vector<capsule::Bytes> record_data;
  std::vector<std::vector<capsule::SpanTag>> record_tags;
  for (const std::vector<capsule::DataElement>& row : rows) {
    record_data.clear();
    record_tags.clear();
    record_data.reserve(row.size());
    if (keep_span_tags) record_tags.reserve(row.size());
    bool denied = false;
    for (std::size_t index = 0; index < row.size(); ++index) {
      if (index >= columns.size()) {
        return std::unexpected(
            make_error(SessionErrorKind::CapsuleError, "no column item at index " + std::to_string(index)));
      }
      const capsule::DataElement& cell = row[index];
      SpanWorkspace& workspace = workspaces[index];
      static_cast<void>(workspace.cut(cell.tags, columns[index].tags, read_parameters, capsule.body.capsule_tags,
                                      no_domain_identity, cell.data.size()));
      if (Result<void> done = workspace.render(cell.data, engine, rendered); !done) {
        return std::unexpected(std::move(done).error());
      }
      if (rendered.outcome == PolicyDecision::DenyRecord) {
        denied = true;
        break;
      }
      if (rendered.outcome == PolicyDecision::DenyCapsule) {
        return std::unexpected(make_error(SessionErrorKind::CapsuleError, "policy denied access to capsule"));
      }
      if (keep_span_tags) {
        std::vector<capsule::SpanTag> cell_tags;
        cell_tags.reserve(rendered.adjusted_tags.size());
        for (auto& [decision, span_tag] : rendered.adjusted_tags) {
          report(decision, span_tag);
          cell_tags.push_back(std::move(span_tag));
        }
        record_tags.push_back(std::move(cell_tags));
      } else {
        for (const auto& [decision, span_tag] : rendered.adjusted_tags) report(decision, span_tag);
      }
      record_data.push_back(std::move(rendered.data));
    }
    if (denied) continue;
    ++out.metadata.allowed_records;
    out.data.push_back(std::move(record_data));
    if (keep_span_tags) out.span_tags.push_back(std::move(record_tags));
    record_data = {};
    record_tags = {};
  }
  out.metadata.filtered_records = static_cast<std::int32_t>(rows.size()) - out.metadata.allowed_records;
  return out;
}

}  // namespace

Result<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule, const ReadParameters& read_parameters,
                                         PolicyEngine& engine) {
  // Every tag of a cell usually comes back once, most of them allowed; the
  // list grows past this when it must.
  std::size_t expected_tags = 0;
  for (const std::vector<capsule::DataElement>& row : capsule.body.rows) {
    for (std::size_t index = 0; index < row.size() && index < capsule.body.columns.size(); ++index) {
      expected_tags +=
          row[index].tags.size() + capsule.body.columns[index].tags.size() + capsule.body.capsule_tags.size();
    }
  }
  ProcessMetadata lists;
  lists.allowed_span_tags.reserve(expected_tags);
  Result<ProcessedCapsule> out =
      process_with(capsule, read_parameters, engine, [&lists](PolicyDecision decision, const capsule::SpanTag& tag) {
        list_of(lists, decision).push_back(tag);
      });
  if (!out) return out;
  out->metadata.allowed_span_tags = std::move(lists.allowed_span_tags);
  out->metadata.redacted_span_tags = std::move(lists.redacted_span_tags);
  out->metadata.tokenized_span_tags = std::move(lists.tokenized_span_tags);
  return out;
}

SessionCapsule::SessionCapsule(std::string domain_id, api::apis::Configuration config,
                               std::vector<OpenedCapsule> capsules, std::string extra)
    : domain_id_(std::move(domain_id)),
      config_(std::move(config)),
      capsules_(std::move(capsules)),
      extra_(std::move(extra)) {}

Result<ReadAllResult> SessionCapsule::read_all(ReadParameters read_parameters) const {
  return read(read_parameters, true);
}

Result<ReadAllResult> SessionCapsule::read_all_without_span_tags(ReadParameters read_parameters) const {
  return read(read_parameters, false);
}

Result<ReadAllResult> SessionCapsule::read(const ReadParameters& read_parameters, bool keep_span_tags) const {
  ReadAllResult out;
  for (const auto& [shared_engine, capsule] : capsules_) {
    if (!shared_engine || !shared_engine->engine) {
      return std::unexpected(make_error(SessionErrorKind::OPAError, "capsule has no policy engine"));
    }
    // Held for the whole capsule, its access-log entry included; never two
    // engines at once.
    std::lock_guard<std::mutex> lock(shared_engine->mutex);
    if (out.columns.empty()) out.columns = capsule.body.columns;

    TagCounters tags;
    Result<ProcessedCapsule> processed =
        process_with(
            capsule, read_parameters, *shared_engine->engine,
            [&tags](PolicyDecision decision, const capsule::SpanTag& tag) { tags.add(decision, tag); }, keep_span_tags);
    if (!processed) return std::unexpected(std::move(processed).error());
    append_moved(out.data, std::move(processed->data));
    append_moved(out.span_tags, std::move(processed->span_tags));
    out.capsule_tags.insert(out.capsule_tags.end(), capsule.body.capsule_tags.begin(),
                            capsule.body.capsule_tags.end());

    if (capsule.body.disable_read_logging) continue;
    Result<void> logged =
        log_access(config_, capsule, access_log_entry(capsule, read_parameters, processed->metadata, tags));
    if (!logged) return std::unexpected(std::move(logged).error());
  }
  return out;
}

std::vector<std::string> SessionCapsule::capsule_ids() const {
  std::vector<std::string> ids;
  ids.reserve(capsules_.size());
  for (const auto& [engine, capsule] : capsules_) ids.push_back(capsule.header.capsule_id);
  return ids;
}

}  // namespace solvantrix::session
