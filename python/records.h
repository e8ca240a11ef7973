#pragma once

// The values that the four value classes hold: plain records, copied in and
// out whole.

#include <cstdint>
#include <string>
#include <vector>

#include "capsule/bytes.h"
#include "capsule/common.h"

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

// A cell's span tags as the write road takes them, so that a write can lend
// them to the session rather than convert them: each tag's type is in the
// capsule numbering, and beside it is kept the tag_type the caller gave,
// which is what reading them back gives.
struct CellSpanTags {
  std::vector<capsule::SpanTag> tags;
  std::vector<std::int32_t> tag_types;  // one per tag
};

// Which running write, if any, a cell's storage has been lent to (see
// cell_lending.h); it moves with the storage.
struct LendMark {
  std::uint64_t write = 0;  // 0: none
};

struct DataElementRecord {
  capsule::Bytes data;
  CellSpanTags span_tags;
  // The marks of the storage of `data` and of `span_tags.tags`: lending
  // records its state, not a value, so a write sets them on the records it
  // only reads.
  mutable LendMark data_lent;
  mutable LendMark span_tags_lent;
};

}  // namespace solvantrix::python
