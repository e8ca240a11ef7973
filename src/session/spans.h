#pragma once

// Cutting a cell into spans at tag boundaries, and rendering it with one
// policy decision per span.

#include <cstddef>
#include <cstdint>
#include <span>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capsule/bytes.h"
#include "capsule/common.h"
#include "session/policy_engine.h"
#include "session/session_error.h"

namespace solvantrix::session {

using ReadParameters = std::map<std::string, std::string>;

[[nodiscard]] std::vector<Span> generate_spans(const std::vector<capsule::SpanTag>& span_tags,
                                               const std::vector<capsule::CapsuleTag>& column_tags,
                                               const ReadParameters& read_parameters,
                                               const std::vector<capsule::CapsuleTag>& capsule_tags,
                                               std::map<std::string, std::string> domain_identity,
                                               std::size_t data_length);

struct EnforcementResult {
  capsule::Bytes data;
  std::vector<std::pair<PolicyDecision, capsule::SpanTag>> adjusted_tags;
  // NoMatch when the cell was rendered; DenyRecord or DenyCapsule otherwise.
  PolicyDecision outcome = PolicyDecision::NoMatch;
};

[[nodiscard]] Result<EnforcementResult> enforce_policies(capsule::BytesView data, std::vector<Span> spans,
                                                         PolicyEngineEvaluator& evaluator);

// Working memory for reading many cells one after the other: cut and render
// give the results of generate_spans and enforce_policies, but keep their
// buffers (spans, requests, tags) from one cell to the next.
class SpanWorkspace {
 public:
  // generate_spans; the spans stay valid until the next cut.
  std::span<const Span> cut(const std::vector<capsule::SpanTag>& span_tags,
                            const std::vector<capsule::CapsuleTag>& column_tags, const ReadParameters& read_parameters,
                            const std::vector<capsule::CapsuleTag>& capsule_tags,
                            const std::map<std::string, std::string>& domain_identity, std::size_t data_length);

  // enforce_policies over the spans of the last cut. `out` is overwritten;
  // on failure its content is unspecified.
  [[nodiscard]] Result<void> render(capsule::BytesView data, PolicyEngineEvaluator& evaluator,
                                    EnforcementResult& out);
  // The same with a policy engine, asked span by span.
  [[nodiscard]] Result<void> render(capsule::BytesView data, PolicyEngine& engine, EnforcementResult& out);

 private:
  struct Boundary {
    std::uint64_t offset;
    bool add;
    const capsule::CapsuleTag* tag;
  };
  Span& slot(std::size_t index);
  void begin_span(std::size_t start);

  std::vector<Boundary> boundaries_;
  std::vector<const capsule::CapsuleTag*> active_;
  std::vector<const capsule::CapsuleTag*> removed_;
  std::vector<std::pair<const std::string*, const std::string*>> names_;
  std::vector<Span> spans_;  // the first count_ are the last cut's
  // Per slot of spans_: its request's text as an engine last wrote it, and
  // whether the request is unchanged since (cells of one column mostly ask
  // the same), so that the text need not be written again.
  struct RequestText {
    std::string text;
    bool current = false;
  };
  std::vector<RequestText> texts_;
  std::size_t count_ = 0;
  std::vector<PolicyDecision> decisions_;
};

}  // namespace solvantrix::session
