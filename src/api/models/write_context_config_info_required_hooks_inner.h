#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// Whether a required hook runs synchronously or asynchronously.
enum class Mode : std::uint8_t { Sync = 0, Async = 1 };

}  // namespace solvantrix::api::models

template <>
struct solvantrix::json::JsonEnum<solvantrix::api::models::Mode> {
  static constexpr std::array<std::string_view, 2> texts{"sync", "async"};
};

namespace solvantrix::api::models {

// One data-tagging hook that writes in a write context must run.
struct WriteContextConfigInfoRequiredHooksInner {
  std::string hook;
  std::string constraint;
  Mode mode = Mode::Sync;

  static constexpr std::string_view kJsonName = "WriteContextConfigInfoRequiredHooksInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&WriteContextConfigInfoRequiredHooksInner::hook>("hook"),
                      json::json_field<&WriteContextConfigInfoRequiredHooksInner::constraint>("constraint"),
                      json::json_field<&WriteContextConfigInfoRequiredHooksInner::mode>("mode")};
  }
};

}  // namespace solvantrix::api::models
