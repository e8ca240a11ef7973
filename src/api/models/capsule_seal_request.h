#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/tag.h"
#include "api/models/tag_summary.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The body of a seal request.
struct CapsuleSealRequest {
  std::vector<Tag> capsule_tags;
  TagSummary span_tags;
  std::int64_t size = 0;  // length of the sealed capsule body in bytes
  std::string create_token;

  static constexpr std::string_view kJsonName = "CapsuleSealRequest";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&CapsuleSealRequest::capsule_tags>("capsuleTags"),
                      json::json_field<&CapsuleSealRequest::span_tags>("spanTags"),
                      json::json_field<&CapsuleSealRequest::size>("size"),
                      json::json_field<&CapsuleSealRequest::create_token>("createToken")};
  }
};

}  // namespace solvantrix::api::models
