#pragma once

#include <optional>
#include <string>

#include "api/models/tag_type_field.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// A tag of a capsule, a column or a span.
struct Tag {
  std::string name;
  std::string value;
  TagTypeField type = TagTypeField::String;
  std::string source;
  std::optional<std::string> hook_version;  // "major.minor.patch", not checked here

  friend bool operator==(const Tag&, const Tag&) = default;

  static constexpr std::string_view kJsonName = "Tag";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&Tag::name>("name"), json::json_field<&Tag::value>("value"),
                      json::json_field<&Tag::type>("type"), json::json_field<&Tag::source>("source"),
                      json::json_field<&Tag::hook_version>("hook_version")};
  }
};

}  // namespace solvantrix::api::models
