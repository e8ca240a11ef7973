#pragma once

// The four value classes: PyTag, PyColumnDefinition, PySpanTag and
// PyDataElement. Each instance holds one record (records.h) and nothing else;
// records are copied in when set and copied out when read.

#include "python/python_object.h"
#include "python/records.h"

namespace solvantrix::python {

// The class objects, created on first use and kept for the life of the
// process; nullptr with the interpreter's exception when it refuses one.
[[nodiscard]] PyTypeObject* tag_class();
[[nodiscard]] PyTypeObject* column_definition_class();
[[nodiscard]] PyTypeObject* span_tag_class();
[[nodiscard]] PyTypeObject* data_element_class();

// The record an instance holds, valid while the instance lives and no
// Python code runs; nullptr with TypeError "'<type>' object cannot be
// converted to '<class>'" when `object` is not an instance of the class.
[[nodiscard]] const TagRecord* tag_record(PyObject* object);
[[nodiscard]] const ColumnDefinitionRecord* column_definition_record(PyObject* object);
[[nodiscard]] const SpanTagRecord* span_tag_record(PyObject* object);
[[nodiscard]] const DataElementRecord* data_element_record(PyObject* object);

// A new instance holding the record; nullptr with MemoryError.
[[nodiscard]] PyObject* new_tag(TagRecord record);
[[nodiscard]] PyObject* new_span_tag(SpanTagRecord record);

}  // namespace solvantrix::python
