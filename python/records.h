#pragma once

// The values that the four value classes hold: plain records, copied in and
// out whole.

#include <cstdint>
#include <string>
#include <vector>

#include "capsule/bytes.h"

namespace solvantrix::python {

struct TagRecord {
  std::string name;
  std::int32_t tag_type = 0;  // stored as given; its numbering depends on where the tag is used
  std::string value;
  std::string source;
  std::int32_t hook_version_major = 0;
  std::int32_t hook_version_mid = 0;
  std::int32_t hook_version_minor = 0;
};

struct ColumnDefinitionRecord {
  std::string name;
  std::vector<TagRecord> tags;
  bool skip_classification = false;
};

struct SpanTagRecord {
  TagRecord tag;
  std::uint64_t start = 0;  // byte offsets into the cell; not checked against each other or the cell
  std::uint64_t end = 0;
};

struct DataElementRecord {
  capsule::Bytes data;
  std::vector<SpanTagRecord> span_tags;
};

}  // namespace solvantrix::python
