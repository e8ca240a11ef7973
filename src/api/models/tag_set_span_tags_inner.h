#pragma once

#include <cstdint>
#include <vector>

#include "api/models/tag.h"

namespace solvantrix::api::models {

// One tagged span of an element, as a data-tagging hook returns it.
struct TagSetSpanTagsInner {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<Tag> tags;

  static constexpr std::string_view kJsonName = "TagSetSpanTagsInner";
  static constexpr auto json_fields() {
    return std::array{json::json_field<&TagSetSpanTagsInner::start>("start"),
                      json::json_field<&TagSetSpanTagsInner::end>("end"),
                      json::json_field<&TagSetSpanTagsInner::tags>("tags")};
  }
};

}  // namespace solvantrix::api::models
