#pragma once

// The data-tagging hooks of a write context, and the merging of the tags
// they add into the capsule's columns, cells and capsule-wide tags.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/data_tagging_hook_input.h"
#include "api/models/data_tagging_hook_response.h"
#include "api/models/tag.h"
#include "api/models/write_context_config_info_required_hooks_inner.h"
#include "capsule/capsule.h"
#include "capsule/common.h"
#include "session/session_error.h"

namespace solvantrix::session {

// The hook that runs locally over the column names.
inline constexpr std::string_view kStructureClassifierHook = "data-structure-classifier";
// The tag it gives every column: this name, type Str, the column's name as
// value, the classifier as source, version 1.0.0.
inline constexpr std::string_view kColumnKeyTagName = "solvantrix/key";

// How remote hooks are called; a test may stand in for the service.
class DataHookInvoker {
 public:
  virtual ~DataHookInvoker() = default;
  [[nodiscard]] virtual Result<api::models::DataTaggingHookResponse> invoke_hook(
      const api::apis::Configuration& configuration, const std::string& domain_id,
      const std::optional<std::string>& write_context_name, const std::string& hook_name,
      api::models::DataTaggingHookInput input) = 0;
};

// Calls the service's hook operation under the service time limit
// ("domain_data_tagging_hook_invoke"); a client error is APIError "failed to
// invoke hook: " and its debug form.
class DataTagger final : public DataHookInvoker {
 public:
  [[nodiscard]] Result<api::models::DataTaggingHookResponse> invoke_hook(
      const api::apis::Configuration& configuration, const std::string& domain_id,
      const std::optional<std::string>& write_context_name, const std::string& hook_name,
      api::models::DataTaggingHookInput input) override;
};

using Rows = std::vector<std::vector<capsule::DataElement>>;

struct HookOutcome {
  std::vector<capsule::SpanTag> span_tags;  // every span tag of every cell, in row and cell order
  std::vector<capsule::HookInfo> hook_info;
};

// Runs `hooks` in order over the capsule's data and, when any ran, removes
// duplicate tags (capsule-wide, column and span tags). With no hooks the
// tags stay exactly as given. Stops at the first error; tags added so far
// stay. Rows must have one cell per column when any hook runs (CapsuleError
// otherwise).
[[nodiscard]] Result<HookOutcome> process_hooks(const std::string& domain_id,
                                                const std::optional<std::string>& write_context_name,
                                                const api::apis::Configuration& config,
                                                std::vector<api::models::WriteContextConfigInfoRequiredHooksInner> hooks,
                                                std::vector<capsule::Column>& columns, Rows& data_elements,
                                                DataHookInvoker& hook_invoker,
                                                std::vector<api::models::Tag>& capsule_tags);

// process_hooks without collecting the span tags: the caller reads them from
// the cells when it needs them. Yields the hook records.
[[nodiscard]] Result<std::vector<capsule::HookInfo>> run_hooks(
    const std::string& domain_id, const std::optional<std::string>& write_context_name,
    const api::apis::Configuration& config, std::vector<api::models::WriteContextConfigInfoRequiredHooksInner> hooks,
    std::vector<capsule::Column>& columns, Rows& data_elements, DataHookInvoker& hook_invoker,
    std::vector<api::models::Tag>& capsule_tags);

// Runs one remote hook and merges its answer; yields the answer's version.
[[nodiscard]] Result<std::string> enrich_data_elements(const std::string& domain_id,
                                                       const std::optional<std::string>& write_context_name,
                                                       const api::apis::Configuration& config, const std::string& hook,
                                                       Rows& data_elements,
                                                       const api::models::DataTaggingHookInput& request_data,
                                                       DataHookInvoker& hook_invoker,
                                                       const std::vector<capsule::Column>& columns,
                                                       std::vector<api::models::Tag>& capsule_tags);

// One record per row, one element per cell of a classified column. A cell
// that is not UTF-8 fails with CapsuleError "hook input error: invalid UTF-8
// sequence in data (row r, column c)".
[[nodiscard]] Result<api::models::DataTaggingHookInput> assemble_hook_request_data(
    const Rows& data_elements, const std::vector<capsule::Column>& columns);

void deduplicate_capsule_tags(std::vector<api::models::Tag>& capsule_tags, std::vector<capsule::Column>& columns,
                              Rows& data_elements);
void deduplicate_column_tags(std::vector<capsule::Column>& columns, Rows& data_elements);
void deduplicate_span_tags(Rows& data_elements);
// One pass that widens each tag over the same-identity tags it overlaps or
// touches and removes those it absorbed.
void combine_span_tags(std::vector<capsule::SpanTag>& span_tags);
[[nodiscard]] bool tags_overlap(const capsule::SpanTag& tag1, const capsule::SpanTag& tag2);
[[nodiscard]] std::vector<capsule::SpanTag> collect_span_tags(const Rows& data_elements);

// Turns character offsets into byte offsets of `data` (UTF-8), in place.
// Errors (kind Error): "failed to convert to UTF-8: <why>", "span tag rune
// byte index not processed" (an offset past the text), "span tag rune byte
// index not found".
[[nodiscard]] Result<void> spans_to_byte_idx(capsule::BytesView data, std::vector<capsule::SpanTag>& span_tags);

}  // namespace solvantrix::session
