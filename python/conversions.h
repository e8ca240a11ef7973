#pragma once

// The value-class records to the session's types and back. A PyTag's
// tag_type counts in the service's numbering (TagTypeField) for capsule-wide
// tags and in the capsule numbering (TagType) for column and span tags; a
// value outside 0 to 4 is the string type of the numbering in use.

#include <cstddef>
#include <expected>
#include <vector>

#include "api/models/tag.h"
#include "capsule/bytes.h"
#include "capsule/common.h"
#include "python/errors.h"
#include "python/python_object.h"
#include "python/records.h"
#include "session/session_capsule.h"
#include "session/spans.h"

namespace solvantrix::python {

// Capsule-wide tags: the service's tag, its version text "major.mid.minor".
[[nodiscard]] api::models::Tag to_capsule_tag(const TagRecord& tag);
[[nodiscard]] std::vector<api::models::Tag> to_capsule_tags(const std::vector<TagRecord>& tags);
[[nodiscard]] TagRecord from_capsule_tag(const capsule::CapsuleTag& tag);

// Column and span tags.
[[nodiscard]] capsule::CapsuleTag to_tag(const TagRecord& tag);
[[nodiscard]] std::vector<capsule::CapsuleTag> to_column_tags(const std::vector<TagRecord>& tags);
[[nodiscard]] TagRecord from_tag(const capsule::CapsuleTag& tag);

[[nodiscard]] capsule::SpanTag to_span_tag(const SpanTagRecord& span_tag);
// A span tag read back with the tag_type the caller gave it.
[[nodiscard]] SpanTagRecord from_span_tag(const capsule::SpanTag& span_tag, std::int32_t tag_type);

[[nodiscard]] capsule::Column to_column_definition(const ColumnDefinitionRecord& column);

// Every row must have as many cells as the first; else
// InconsistentColumnDimensions "column length inconsistency". No rows pass.
[[nodiscard]] std::expected<void, PyWrapperError> check_row_lengths(
    const std::vector<std::vector<capsule::DataElement>>& rows);

// ---- Python objects (the interpreter lock held); nullptr or false with a
// Python exception set.

// A dict's str keys and values; any other key or value: TypeError without
// an argument prefix; a text that is not UTF-8: UnicodeEncodeError.
[[nodiscard]] bool to_hashmap(PyObject* dict, session::ReadParameters& out);

// One bytes object per returned cell, one list per record, in a list; each
// bytes object made straight from the records' buffer, or, for a cell kept
// in a BytesObjectStore, that cell's own bytes object.
[[nodiscard]] PyObject* get_2d_data_as_bytes(const session::ReturnedRecords& records);

// New lists of new PyTag / PySpanTag instances.
[[nodiscard]] PyObject* from_capsule_tags(const std::vector<capsule::CapsuleTag>& tags);
[[nodiscard]] PyObject* from_column_tags(const std::vector<capsule::CapsuleTag>& tags);
// The adjusted span tags of one returned cell.
[[nodiscard]] PyObject* from_span_tags(const session::ReturnedRecords& records, std::size_t record, std::size_t cell);

}  // namespace solvantrix::python
