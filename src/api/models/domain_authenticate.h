#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The body of an authentication request. `token` is the API key: never print it.
struct DomainAuthenticate {
  std::string token;

  static constexpr std::string_view kJsonName = "DomainAuthenticate";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DomainAuthenticate::token>("token")};
  }
};

}  // namespace solvantrix::api::models
