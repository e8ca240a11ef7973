#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/capsule_open_response_read_context_configuration.h"
#include "api/models/tag.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The service's answer to an open request. `decryption_key` is a secret: never
// print it.
struct CapsuleOpenResponse {
  std::string decryption_key;  // base64 of the data-key wrapper
  CapsuleOpenResponseReadContextConfiguration read_context_configuration;
  std::string open_token;
  std::vector<Tag> capsule_tags;

  static constexpr std::string_view kJsonName = "CapsuleOpenResponse";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CapsuleOpenResponse::decryption_key>("decryptionKey"),
                      json::json_field<&CapsuleOpenResponse::read_context_configuration>("readContextConfiguration"),
                      json::json_field<&CapsuleOpenResponse::open_token>("openToken"),
                      json::json_field<&CapsuleOpenResponse::capsule_tags>("capsuleTags")};
  }
};

}  // namespace solvantrix::api::models
