#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// A newly created peer domain. `api_key` is a secret: never print it.
struct NewDomainResponse {
  std::string id;
  std::string api_key;

  static constexpr std::string_view kJsonName = "NewDomainResponse";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&NewDomainResponse::id>("id"),
                      json::json_field<&NewDomainResponse::api_key>("apiKey")};
  }
};

}  // namespace solvantrix::api::models
