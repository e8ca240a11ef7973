#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The answer to an authentication. `token` is a bearer token: never print it.
struct DomainAuthenticateResponse {
  std::string token;

  static constexpr std::string_view kJsonName = "DomainAuthenticateResponse";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&DomainAuthenticateResponse::token>("token")};
  }
};

}  // namespace solvantrix::api::models
