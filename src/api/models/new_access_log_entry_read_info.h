/*
 * Declares the record of one capsule read: free-form string parameters, three TagSummary members
 * for allowed, redacted and tokenized tags, and two record counts, each mapped to a camelCase JSON
 * name by json_fields.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/models/tag_summary.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// What one read of a capsule returned and filtered.
struct NewAccessLogEntryReadInfo {
  std::unordered_map<std::string, std::string> parameters;  // written in no fixed member order
  TagSummary allowed_tags;
  TagSummary redacted_tags;
  TagSummary tokenized_tags;
  // Both counts are signed 32-bit values, so a count above 2147483647 cannot be held.
  std::int32_t returned_records = 0;
  std::int32_t filtered_records = 0;

  static constexpr std::string_view kJsonName = "NewAccessLogEntryReadInfo";
  static constexpr auto json_fields() {
    // Each entry pairs a member pointer with the JSON member name the codec uses for it, so
    // renaming a member here changes nothing on the wire.
    return std::array{json::json_field<&NewAccessLogEntryReadInfo::parameters>("parameters"),
                      json::json_field<&NewAccessLogEntryReadInfo::allowed_tags>("allowedTags"),
                      json::json_field<&NewAccessLogEntryReadInfo::redacted_tags>("redactedTags"),
                      json::json_field<&NewAccessLogEntryReadInfo::tokenized_tags>("tokenizedTags"),
                      json::json_field<&NewAccessLogEntryReadInfo::returned_records>("returnedRecords"),
                      json::json_field<&NewAccessLogEntryReadInfo::filtered_records>("filteredRecords")};
  }
};

}  // namespace solvantrix::api::models
