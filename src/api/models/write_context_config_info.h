/*
 * Declares the settings of a write context: an optional key-reuse lifetime and the data-tagging
 * hooks that writes must run, each with its JSON name.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/models/write_context_config_info_required_hooks_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The settings of a write context.
struct WriteContextConfigInfo {
  std::optional<std::int32_t> key_reuse_ttl;  // seconds; absent reads as 0
  std::vector<WriteContextConfigInfoRequiredHooksInner> required_hooks;

  static constexpr std::string_view kJsonName = "WriteContextConfigInfo";
  static constexpr auto json_fields() {
    // The JSON name keyReuseTTL keeps its capitalised suffix, so it does not follow from the
    // member name by camel-casing.
    return std::array{json::json_field<&WriteContextConfigInfo::key_reuse_ttl>("keyReuseTTL"),
                      json::json_field<&WriteContextConfigInfo::required_hooks>("requiredHooks")};
  }
};

}  // namespace solvantrix::api::models
