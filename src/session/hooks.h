#pragma once

// The data-tagging hooks of a write context, and the merging of the tags
// they add into the capsule's columns, cells and capsule-wide tags.

#include <optional>
#include <string>
#include <string_view>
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
[[nodiscard]] capsule::CapsuleTag column_key_tag(std::string_view column_name);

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
using RequiredHook = api::models::WriteContextConfigInfoRequiredHooksInner;

// Runs `hooks` in order over the capsule's data and, when any ran, removes
// duplicate tags (capsule-wide, column and span tags). Yields the records
// of the remote hooks that ran. With no hooks the tags stay exactly as
// given. Stops at the first error; tags added so far stay.
//
// The local structure classifier tags every column. A remote hook gets one
// record per row, one element per classified cell (before the first remote
// hook is called, CapsuleError "hook input error: invalid UTF-8 sequence in
// data (row r, column c)" for a cell that is not UTF-8), and its answer
// must cover them (CapsuleError "hook response error: ..."). Its span
// entries, in characters, become span tags in bytes (OPAError "failed to
// convert hook span tag to span tag: ..." for a tag that does not convert,
// Error "failed to convert rune index to byte index: ..." for an offset
// past the text); its capsule-wide tags follow the caller's. Rows must have
// one cell per column when any hook runs (CapsuleError otherwise).
[[nodiscard]] Result<std::vector<capsule::HookInfo>> run_hooks(
    const std::string& domain_id, const std::optional<std::string>& write_context_name,
    const api::apis::Configuration& client, const std::vector<RequiredHook>& hooks,
    std::vector<capsule::Column>& columns, Rows& data_elements, DataHookInvoker& hook_invoker,
    std::vector<api::models::Tag>& capsule_tags);

}  // namespace solvantrix::session
