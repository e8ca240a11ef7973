#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The body of an open request. `encrypted_dek` is a secret: never print it.
struct CapsuleOpenRequest {
  std::string encrypted_dek;  // base64
  std::int64_t key_id = 0;

  static constexpr std::string_view kJsonName = "CapsuleOpenRequest";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CapsuleOpenRequest::encrypted_dek>("encryptedDek"),
                      json::json_field<&CapsuleOpenRequest::key_id>("keyID")};
  }
};

}  // namespace solvantrix::api::models
