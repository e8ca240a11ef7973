#pragma once

// What opening a bundle gives: the opened data capsules with their policy
// engines, and the bundle's extra text. Reading applies each capsule's read
// policy and reports every read to the service's access log.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "capsule/capsule.h"
#include "session/policy_engine.h"
#include "session/session_error.h"
#include "session/spans.h"

namespace solvantrix::session {

// The statistics of reading one capsule.
struct ProcessMetadata {
  std::int32_t allowed_records = 0;
  std::int32_t filtered_records = 0;
  std::vector<capsule::SpanTag> allowed_span_tags;
  std::vector<capsule::SpanTag> redacted_span_tags;
  std::vector<capsule::SpanTag> tokenized_span_tags;
};

// What one capsule returns: per record, per cell.
struct ProcessedCapsule {
  std::vector<std::vector<capsule::Bytes>> data;
  std::vector<std::vector<std::vector<capsule::SpanTag>>> span_tags;
  ProcessMetadata metadata;
};

// The result of read_all; records of all capsules in capsule order.
struct ReadAllResult {
  std::vector<capsule::CapsuleTag> capsule_tags;
  std::vector<capsule::Column> columns;
  std::vector<std::vector<std::vector<capsule::SpanTag>>> span_tags;
  std::vector<std::vector<capsule::Bytes>> data;
};

// The policy runs under the engine's lock, which the caller holds.
[[nodiscard]] Result<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule,
                                                       const ReadParameters& read_parameters,
                                                       PolicyEngine& engine);

class SessionCapsule {
 public:
  using OpenedCapsule = std::pair<PolicyEngineHandle, capsule::Capsule>;

  SessionCapsule(std::string domain_id, api::apis::Configuration config, std::vector<OpenedCapsule> capsules,
                 std::string extra);

  // Reads every capsule through its policy, one engine lock at a time, and
  // sends one access-log entry per capsule unless its read context
  // disables read logging. Safe to call from several threads at once.
  [[nodiscard]] Result<ReadAllResult> read_all(ReadParameters read_parameters) const;
  // read_all for a caller that wants no span tags: the same reads, results
  // and access-log entries, with span_tags left empty, at less cost.
  [[nodiscard]] Result<ReadAllResult> read_all_without_span_tags(ReadParameters read_parameters) const;

  [[nodiscard]] std::vector<std::string> capsule_ids() const;
  [[nodiscard]] std::string extra_data() const { return extra_; }
  [[nodiscard]] const std::string& domain_id() const { return domain_id_; }
  [[nodiscard]] const std::vector<OpenedCapsule>& capsules() const { return capsules_; }

 private:
  [[nodiscard]] Result<ReadAllResult> read(const ReadParameters& read_parameters, bool keep_span_tags) const;

  std::string domain_id_;
  api::apis::Configuration config_;
  std::vector<OpenedCapsule> capsules_;
  std::string extra_;
};

}  // namespace solvantrix::session
