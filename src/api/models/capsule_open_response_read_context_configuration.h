#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The settings of a read context.
struct CapsuleOpenResponseReadContextConfiguration {
  std::optional<bool> disable_read_logging;
  std::optional<std::int32_t> key_cache_ttl;  // seconds; absent reads as 0
  std::string policy_assembly;  // base64 of the compiled read policy

  static constexpr std::string_view kJsonName = "CapsuleOpenResponseReadContextConfiguration";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CapsuleOpenResponseReadContextConfiguration::disable_read_logging>("disableReadLogging"),
                      json::json_field<&CapsuleOpenResponseReadContextConfiguration::key_cache_ttl>("keyCacheTTL"),
                      json::json_field<&CapsuleOpenResponseReadContextConfiguration::policy_assembly>("policyAssembly")};
  }
};

}  // namespace solvantrix::api::models
