#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/models/write_context_config_info.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The service's answer to a capsule creation. `data_key` and `encrypted_data_key`
// are secrets: never print them.
struct CapsuleCreateResponse {
  std::string id;
  std::string data_key;  // base64 of the data-key wrapper
  std::string encrypted_data_key;  // base64
  std::int64_t key_encryption_key_id = 0;
  std::string create_token;
  WriteContextConfigInfo write_context_configuration;

  static constexpr std::string_view kJsonName = "CapsuleCreateResponse";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CapsuleCreateResponse::id>("id"),
                      json::json_field<&CapsuleCreateResponse::data_key>("dataKey"),
                      json::json_field<&CapsuleCreateResponse::encrypted_data_key>("encryptedDataKey"),
                      json::json_field<&CapsuleCreateResponse::key_encryption_key_id>("keyEncryptionKeyID"),
                      json::json_field<&CapsuleCreateResponse::create_token>("createToken"),
                      json::json_field<&CapsuleCreateResponse::write_context_configuration>("writeContextConfiguration")};
  }
};

}  // namespace solvantrix::api::models
