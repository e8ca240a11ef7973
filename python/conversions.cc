/*
 * Converts the value-class records to the capsule's and the service's tag, span and column types
 * and back, and builds the Python lists that reads return. Two switches translate tag types:
 * service_type for capsule-wide tags and capsule_type for column and span tags. record_of copies
 * the fields all tags share, under whichever tag_type number the caller chose. The functions that
 * touch Python objects need the interpreter lock, and they fail with nullptr or false and a
 * pending exception.
 */
#include "python/conversions.h"

#include <Python.h>

#include <string>

#include "python/bytes_store.h"
#include "python/field_conversion.h"
#include "python/new_containers.h"
#include "python/owned_reference.h"
#include "python/value_classes.h"

namespace solvantrix::python {
namespace {

using api::models::TagTypeField;
using capsule::TagType;

// Service numbering for capsule-wide tags: 1 gives Number and 4 gives Unary, while 0, 5 or -1 all
// fall to String.
TagTypeField service_type(std::int32_t number) {
  switch (number) {
    case 1: return TagTypeField::Number;
    case 2: return TagTypeField::Boolean;
    case 3: return TagTypeField::Date;
    case 4: return TagTypeField::Unary;
    default: return TagTypeField::String;
  }
}

// Capsule numbering for column and span tags: 0 is Unary, but 1 falls to Str like any number
// outside 0 to 4.
TagType capsule_type(std::int32_t number) {
  switch (number) {
    case 0: return TagType::Unary;
    case 2: return TagType::Number;
    case 3: return TagType::Boolean;
    case 4: return TagType::Date;
    default: return TagType::Str;
  }
}

// The three hook_version numbers become the major, mid and minor fields, in that order.
TagRecord record_of(const capsule::CapsuleTag& tag, std::int32_t tag_type) {
  return TagRecord{tag.name,           tag_type,           tag.value,         tag.source,
                   tag.hook_version[0], tag.hook_version[1], tag.hook_version[2]};
}

}  // namespace

api::models::Tag to_capsule_tag(const TagRecord& tag) {
  api::models::Tag result;
  result.name = tag.name;
  result.value = tag.value;
  result.type = service_type(tag.tag_type);
  result.source = tag.source;
  // Joins the three numbers with dots, so major 1, mid 2 and minor 10 give "1.2.10".
  result.hook_version = std::to_string(tag.hook_version_major) + "." + std::to_string(tag.hook_version_mid) + "." +
                        std::to_string(tag.hook_version_minor);
  return result;
}

std::vector<api::models::Tag> to_capsule_tags(const std::vector<TagRecord>& tags) {
  std::vector<api::models::Tag> result;
  result.reserve(tags.size());
  for (const TagRecord& tag : tags) result.push_back(to_capsule_tag(tag));
  return result;
}

TagRecord from_capsule_tag(const capsule::CapsuleTag& tag) {
  // The record gets the tag type's service field value as its number, not the capsule's TagType,
  // so the PyTag reads back in the service numbering.
  return record_of(tag, static_cast<std::int32_t>(capsule::to_tag_type_field(tag.tag_type)));
}

capsule::CapsuleTag to_tag(const TagRecord& tag) {
  return capsule::CapsuleTag{tag.name, capsule_type(tag.tag_type), tag.value, tag.source,
                             {tag.hook_version_major, tag.hook_version_mid, tag.hook_version_minor}};
}

std::vector<capsule::CapsuleTag> to_column_tags(const std::vector<TagRecord>& tags) {
  std::vector<capsule::CapsuleTag> result;
  result.reserve(tags.size());
  for (const TagRecord& tag : tags) result.push_back(to_tag(tag));
  return result;
}

// Column tags keep the capsule's own TagType number.
TagRecord from_tag(const capsule::CapsuleTag& tag) { return record_of(tag, static_cast<std::int32_t>(tag.tag_type)); }

capsule::SpanTag to_span_tag(const SpanTagRecord& span_tag) {
  return capsule::SpanTag{to_tag(span_tag.tag), span_tag.start, span_tag.end};
}

SpanTagRecord from_span_tag(const capsule::SpanTag& span_tag, std::int32_t tag_type) {
  return SpanTagRecord{record_of(span_tag.tag, tag_type), span_tag.start, span_tag.end};
}

capsule::Column to_column_definition(const ColumnDefinitionRecord& column) {
  return capsule::Column{column.name, to_column_tags(column.tags), column.skip_classification};
}

// Compares every row, the first one included, with the first row's length; with no rows the loop
// body never runs, so front() is never called on an empty vector.
std::expected<void, PyWrapperError> check_row_lengths(const std::vector<std::vector<capsule::DataElement>>& rows) {
  for (const auto& row : rows) {
    if (row.size() != rows.front().size()) {
      return std::unexpected(
          PyWrapperError{PyWrapperErrorKind::InconsistentColumnDimensions, "column length inconsistency"});
    }
  }
  return {};
}

bool to_hashmap(PyObject* dict, session::ReadParameters& out) {
  // Cleared at the start and again on failure, so out never keeps entries from an earlier call or
  // a partial map.
  out.clear();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // The entry is held while it is converted: an allocation may run a
    // finaliser, and Python code may change the dict.
    const OwnedReference held_key = hold(key);
    const OwnedReference held_value = hold(value);
    std::string key_text;
    std::string value_text;
    // A key or value that is not a str raises TypeError, and a text that is not valid UTF-8 raises
    // the encode error.
    if (!text_from_python(key, key_text) || !text_from_python(value, value_text)) {
      out.clear();
      return false;
    }
    out.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  return true;
}

PyObject* get_2d_data_as_bytes(const session::ReturnedRecords& records) {
  return new_list_of(records.size(), [&records](std::size_t record) {
    return new_list_of(records.cell_count(record), [&records, record](std::size_t cell) {
      // A large cell shown unchanged is the bytes object it was decrypted
      // into when the capsule was opened.
      if (const capsule::StoredCell* stored = records.stored_cell(record, cell)) {
        // bytes_object_of gives null with no exception set for a cell from any other store, so
        // such a cell falls through to a copy.
        if (PyObject* object = bytes_object_of(*stored)) return object;
      }
      // Any other cell is copied from the records' buffer into a new bytes object of the same
      // length.
      const capsule::BytesView bytes = records.cell(record, cell);
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
    });
  });
}

PyObject* from_capsule_tags(const std::vector<capsule::CapsuleTag>& tags) {
  // Capsule-wide tags come back with the service numbering in tag_type.
  return new_list(tags, [](const capsule::CapsuleTag& tag) { return new_tag(from_capsule_tag(tag)); });
}

PyObject* from_column_tags(const std::vector<capsule::CapsuleTag>& tags) {
  // Column tags come back with the capsule numbering in tag_type.
  return new_list(tags, [](const capsule::CapsuleTag& tag) { return new_tag(from_tag(tag)); });
}

PyObject* from_span_tags(const session::ReturnedRecords& records, std::size_t record, std::size_t cell) {
  const std::vector<session::ReturnedSpanTag> span_tags = records.span_tags(record, cell);
  return new_list(span_tags, [&records](const session::ReturnedSpanTag& span_tag) {
    // A span tag names its tag by index into records.tags(), and that tag is read back in the
    // capsule numbering.
    return new_span_tag(SpanTagRecord{from_tag(records.tags()[span_tag.tag]), span_tag.start, span_tag.end});
  });
}

}  // namespace solvantrix::python
