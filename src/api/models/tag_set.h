#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "api/models/tag.h"
#include "api/models/tag_set_span_tags_inner.h"
#include "common/json_codec.h"

namespace solvantrix::api::models {

// The tags that a data-tagging hook returns for one element of its input.
struct TagSet {
  std::vector<Tag> capsule_tags;
  std::vector<TagSetSpanTagsInner> span_tags;

  static constexpr std::string_view kJsonName = "TagSet";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&TagSet::capsule_tags>("capsuleTags"),
                      json::json_field<&TagSet::span_tags>("spanTags")};
  }
};

}  // namespace solvantrix::api::models
