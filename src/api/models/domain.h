#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// A peer domain that was looked up.
struct Domain {
  std::string id;

  static constexpr std::string_view kJsonName = "Domain";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&Domain::id>("id")};
  }
};

}  // namespace solvantrix::api::models
