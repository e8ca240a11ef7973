/*
 * Four value classes, PyTag, PyColumnDefinition, PySpanTag and PyDataElement, each a native object
 * around one record. Constructors convert their matched arguments in signature order into a fresh
 * record; each field is a property whose getter and setter come from a member pointer and pick the
 * from_python or to_python overload by field type. Class objects are made on first use and kept in
 * globals; the *_record accessors give other files the record of an instance of exactly that
 * class. A PyDataElement's storage may be lent to a running write, so replacing a field or
 * releasing an instance hands the old storage to CellLending::retire.
 */
#include "python/value_classes.h"

#include <Python.h>

#include <array>
#include <type_traits>
#include <utility>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/cell_lending.h"
#include "python/conversions.h"
#include "python/entry_guard.h"
#include "python/field_conversion.h"
#include "python/native_object.h"
#include "python/new_containers.h"
#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

// A write may be showing the session a released cell's storage.
void retire_cell(DataElementRecord& record) { CellLending::retire(std::move(record)); }

// The lending mark of the storage that a field holds.
LendMark& lend_mark(DataElementRecord& record, capsule::Bytes DataElementRecord::*) { return record.data_lent; }
// The overload is picked by the member pointer's type alone: a Bytes member maps to data_lent and
// a CellSpanTags member to span_tags_lent. The pointer's value is not read.
LendMark& lend_mark(DataElementRecord& record, CellSpanTags DataElementRecord::*) { return record.span_tags_lent; }

// ---- field conversions in both directions, one pair per field type

bool from_python(PyObject* object, std::string& out) { return text_from_python(object, out); }
// Each overload's target type decides which converter runs, so set_field needs only the field's
// type.
bool from_python(PyObject* object, std::int32_t& out) { return i32_from_python(object, out); }
bool from_python(PyObject* object, std::uint64_t& out) { return u64_from_python(object, out); }
bool from_python(PyObject* object, bool& out) { return flag_from_python(object, out); }
bool from_python(PyObject* object, capsule::Bytes& out) { return bytes_from_python(object, out); }

// The whole record is copied, so the new owner does not follow later changes to the PyTag passed
// in.
bool from_python(PyObject* object, TagRecord& out) {
  const TagRecord* record = tag_record(object);
  if (record == nullptr) return false;
  out = *record;
  return true;
}

// Cleared first. On a failed item the tags already copied stay in `out`, but set_field and the
// constructors discard it on failure.
bool from_python(PyObject* object, std::vector<TagRecord>& out) {
  out.clear();
  return for_each_item(object, [&](PyObject* item) {
    const TagRecord* record = tag_record(item);
    if (record == nullptr) return false;
    out.push_back(*record);
    return true;
  });
}

// Each item fills both vectors in step, so tag_types[i] is the tag_type the caller gave for
// tags[i], while tags[i] carries the type as to_span_tag converts it.
bool from_python(PyObject* object, CellSpanTags& out) {
  out = CellSpanTags{};
  return for_each_item(object, [&](PyObject* item) {
    const SpanTagRecord* record = span_tag_record(item);
    if (record == nullptr) return false;
    out.tags.push_back(to_span_tag(*record));
    out.tag_types.push_back(record->tag.tag_type);
    return true;
  });
}

PyObject* to_python(const std::string& value) { return text_to_python(value); }
// Every int32 fits in a C long, so the conversion is exact.
PyObject* to_python(std::int32_t value) { return PyLong_FromLong(value); }
PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_python(bool value) { return PyBool_FromLong(value ? 1 : 0); }
// Bytes read back as a list of ints, not as a bytes object.
PyObject* to_python(const capsule::Bytes& value) { return bytes_to_int_list(value); }
// A new PyTag holding a copy: assigning to a field of the returned object does not change the
// record it came from.
PyObject* to_python(const TagRecord& value) { return new_tag(value); }

// A new list on each read, so appending to it leaves the column's tags unchanged.
PyObject* to_python(const std::vector<TagRecord>& value) { return new_list(value, new_tag); }
PyObject* to_python(const CellSpanTags& value) {
  // tag_types[i] is passed back in, so a span tag reads back with the tag_type it was given rather
  // than the capsule's number.
  return new_list_of(value.tags.size(),
                     [&value](std::size_t i) { return new_span_tag(from_span_tag(value.tags[i], value.tag_types[i])); });
}

// ---- properties

template <class Record, auto member>
PyObject* get_field(PyObject* self, void*) {
  // The shared borrow is held across the conversion; the call returns nullptr when the borrow
  // cannot be taken.
  auto* object = filled_native<Record>(self);
  if (object == nullptr) return nullptr;
  SharedBorrow borrow(object->borrow);
  if (!borrow.held()) return nullptr;
  return to_python(object->value.*member);
}

template <class Record, auto member>
int set_field(PyObject* self, PyObject* value, void*) {
  // value is nullptr when Python deletes the attribute, which these properties refuse.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  auto* object = filled_native<Record>(self);
  if (object == nullptr) return -1;
  // Converted into a temporary of the field's plain type before the exclusive borrow is taken; a
  // failed conversion returns -1 and leaves the field unchanged.
  std::remove_cvref_t<decltype(object->value.*member)> converted{};
  if (!from_python(value, converted)) return -1;
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow.held()) return -1;
  // A write may be showing the session the old value's storage.
  if constexpr (std::is_same_v<Record, DataElementRecord>) {
    DataElementRecord old;
    old.*member = std::move(object->value.*member);
    lend_mark(old, member) = std::exchange(lend_mark(object->value, member), LendMark{});
    CellLending::retire(std::move(old));
  }
  // The other record types are simply overwritten.
  object->value.*member = std::move(converted);
  return 0;
}

template <class Record, auto member>
constexpr PyGetSetDef property(const char* name) {
  // Getter and setter are both wrapped by guarded; the docstring is empty.
  return PyGetSetDef{name, guarded<get_field<Record, member>>, guarded<set_field<Record, member>>, "", nullptr};
}

// ---- constructors: match, then convert in signature order

template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

// hook_version is one argument, split into three fields below.
constexpr std::array<Parameter, 5> kTagParameters = {
    {{"name"}, {"tag_type"}, {"value"}, {"source"}, {"hook_version"}}};

PyObject* tag_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments<5> in{};
  if (!match_arguments("PyTag.__new__()", kTagParameters, args, kwargs, in)) return nullptr;
  // References to the matched arguments, held until the return while they are converted.
  const auto held = hold_each(in);
  TagRecord record;
  // version_from_python fills all three slots, taken below in the order major, mid, minor.
  std::array<std::int32_t, 3> version{};
  if (!convert_argument("name", [&] { return from_python(in[0], record.name); }) ||
      !convert_argument("tag_type", [&] { return from_python(in[1], record.tag_type); }) ||
      !convert_argument("value", [&] { return from_python(in[2], record.value); }) ||
      !convert_argument("source", [&] { return from_python(in[3], record.source); }) ||
      !convert_argument("hook_version", [&] { return version_from_python(in[4], version); })) {
    return nullptr;
  }
  record.hook_version_major = version[0];
  record.hook_version_mid = version[1];
  record.hook_version_minor = version[2];
  // new_native takes the record by move; on any earlier failure no instance is made.
  return new_native(type, std::move(record));
}

constexpr std::array<Parameter, 3> kColumnDefinitionParameters = {{{"name"}, {"tags"}, {"skip_classification"}}};

// Same pattern as tag_new; `tags` is copied item by item, and each item must be exactly a PyTag.
PyObject* column_definition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments<3> in{};
  if (!match_arguments("PyColumnDefinition.__new__()", kColumnDefinitionParameters, args, kwargs, in)) {
    return nullptr;
  }
  const auto held = hold_each(in);
  ColumnDefinitionRecord record;
  if (!convert_argument("name", [&] { return from_python(in[0], record.name); }) ||
      !convert_argument("tags", [&] { return from_python(in[1], record.tags); }) ||
      !convert_argument("skip_classification", [&] { return from_python(in[2], record.skip_classification); })) {
    return nullptr;
  }
  return new_native(type, std::move(record));
}

constexpr std::array<Parameter, 3> kSpanTagParameters = {{{"tag"}, {"start"}, {"end"}}};

// start and end are converted independently; neither is compared with the other.
PyObject* span_tag_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments<3> in{};
  if (!match_arguments("PySpanTag.__new__()", kSpanTagParameters, args, kwargs, in)) return nullptr;
  const auto held = hold_each(in);
  SpanTagRecord record;
  if (!convert_argument("tag", [&] { return from_python(in[0], record.tag); }) ||
      !convert_argument("start", [&] { return from_python(in[1], record.start); }) ||
      !convert_argument("end", [&] { return from_python(in[2], record.end); })) {
    return nullptr;
  }
  return new_native(type, std::move(record));
}

constexpr std::array<Parameter, 2> kDataElementParameters = {{{"data"}, {"span_tags"}}};

// data converts through bytes_from_python and span_tags through the CellSpanTags overload, which
// keeps the caller's tag_type beside each converted tag.
PyObject* data_element_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments<2> in{};
  if (!match_arguments("PyDataElement.__new__()", kDataElementParameters, args, kwargs, in)) return nullptr;
  const auto held = hold_each(in);
  DataElementRecord record;
  if (!convert_argument("data", [&] { return from_python(in[0], record.data); }) ||
      !convert_argument("span_tags", [&] { return from_python(in[1], record.span_tags); })) {
    return nullptr;
  }
  return new_native(type, std::move(record));
}

// ---- documentation

constexpr const char* kTagDoc =
    "PyTag(name, tag_type, value, source, hook_version)\n--\n\n"
    "A Python-compatible representation of a tag, made available to Python by the module's binding.\n\n"
    "This class lets Python code work with the engine's structures. It holds the fields common to a tag:\n"
    "name, type, value, source and the version of the hook that produced it.\n\n"
    "Fields\n"
    "------\n"
    "- `name` (str): The name of the tag.\n"
    "- `tag_type` (int): An integer representing the type of the tag. What it means depends on where the\n"
    "  tag is used: see Tag types below.\n"
    "- `value` (str): The value associated with the tag.\n"
    "- `source` (str): The source of the tag.\n"
    "- `hook_version_major` (int): Major version number of the hook that generated this tag.\n"
    "- `hook_version_mid` (int): Middle version number of the hook.\n"
    "- `hook_version_minor` (int): Minor version number of the hook.\n\n"
    "Tag types\n"
    "---------\n"
    "`tag_type` counts in one of two numberings, according to where the tag is used:\n\n"
    "- capsule-wide tags (`capsule_tags_vec` of `PySession.encapsulate`, and the capsule tags that\n"
    "  `PySessionCapsule.read_all_with_tags` returns): 0 string, 1 number, 2 boolean, 3 date, 4 unary;\n"
    "- column tags (`PyColumnDefinition.tags`) and span tags (`PySpanTag.tag`): 0 unary, 1 string,\n"
    "  2 number, 3 boolean, 4 date.\n\n"
    "Any other value stands for the string type of the numbering in use, so it reads back as 0 in a\n"
    "capsule-wide tag and as 1 in a column or span tag.\n";

constexpr const char* kColumnDefinitionDoc =
    "PyColumnDefinition(name, tags, skip_classification)\n--\n\n"
    "Python class representation for a column definition.\n\n"
    "This class lets Python code work with the engine's structures.\n"
    "It includes fields common to a column definition name and tags.\n\n"
    "Fields\n"
    "------\n"
    "- `name` (str): The name of the column.\n"
    "- `tags` (list[PyTag]): A vector of tags for the given column. Their `tag_type` counts in the\n"
    "  numbering of column and span tags: 0 unary, 1 string, 2 number, 3 boolean, 4 date (see `PyTag`).\n";

constexpr const char* kSpanTagDoc =
    "PySpanTag(tag, start, end)\n--\n\n"
    "Python class representing a span tag.\n\n"
    "This struct holds a PyTag along with its start and end positions.\n\n"
    "Fields\n"
    "------\n"
    "- `tag` (PyTag): The tag that applies to the span. Its `tag_type` counts in the numbering of column\n"
    "  and span tags: 0 unary, 1 string, 2 number, 3 boolean, 4 date (see `PyTag`).\n"
    "- `start` (int): The starting index of the span (inclusive).\n"
    "- `end` (int): The ending index of the span (exclusive).\n";

// The getter of `data` returns a list of ints, as this text states, because of the Bytes overload
// of to_python.
constexpr const char* kDataElementDoc =
    "PyDataElement(data, span_tags)\n--\n\n"
    "Python class representation for a data element.\n\n"
    "This struct holds a string of data and a vector of span tags.\n\n"
    "Fields\n"
    "------\n"
    "- `data` (bytes, read back as list[int]): The bytes of the cell.\n"
    "- `span_tags` (list[PySpanTag]): The span tags of the cell.\n";

// ---- the class objects

PyGetSetDef kTagProperties[] = {
    property<TagRecord, &TagRecord::name>("name"),
    property<TagRecord, &TagRecord::tag_type>("tag_type"),
    property<TagRecord, &TagRecord::value>("value"),
    property<TagRecord, &TagRecord::source>("source"),
    property<TagRecord, &TagRecord::hook_version_major>("hook_version_major"),
    property<TagRecord, &TagRecord::hook_version_mid>("hook_version_mid"),
    property<TagRecord, &TagRecord::hook_version_minor>("hook_version_minor"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each entry names the Python attribute and the member pointer from which its getter and setter
// are generated.
PyGetSetDef kColumnDefinitionProperties[] = {
    property<ColumnDefinitionRecord, &ColumnDefinitionRecord::name>("name"),
    property<ColumnDefinitionRecord, &ColumnDefinitionRecord::tags>("tags"),
    property<ColumnDefinitionRecord, &ColumnDefinitionRecord::skip_classification>("skip_classification"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kSpanTagProperties[] = {
    property<SpanTagRecord, &SpanTagRecord::tag>("tag"),
    property<SpanTagRecord, &SpanTagRecord::start>("start"),
    property<SpanTagRecord, &SpanTagRecord::end>("end"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kDataElementProperties[] = {
    property<DataElementRecord, &DataElementRecord::data>("data"),
    property<DataElementRecord, &DataElementRecord::span_tags>("span_tags"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each definition pairs a qualified class name and doc with its guarded constructor and its
// property table.
const ClassDefinition kTagClass{"solvantrix_engine.PyTag", kTagDoc, guarded<tag_new>, kTagProperties};
const ClassDefinition kColumnDefinitionClass{"solvantrix_engine.PyColumnDefinition", kColumnDefinitionDoc,
                                             guarded<column_definition_new>, kColumnDefinitionProperties};
const ClassDefinition kSpanTagClass{"solvantrix_engine.PySpanTag", kSpanTagDoc, guarded<span_tag_new>,
                                    kSpanTagProperties};
const ClassDefinition kDataElementClass{"solvantrix_engine.PyDataElement", kDataElementDoc,
                                        guarded<data_element_new>, kDataElementProperties};

// Set by native_class on first use of the matching *_class function.
PyTypeObject* g_tag_class = nullptr;
PyTypeObject* g_column_definition_class = nullptr;
PyTypeObject* g_span_tag_class = nullptr;
PyTypeObject* g_data_element_class = nullptr;

// type is nullptr when the class could not be made, and its exception is then already set. The
// type is compared exactly, so an instance of a subclass is refused with a conversion error naming
// class_name.
template <class Record>
const Record* record_if_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_cannot_convert(object, class_name);
    return nullptr;
  }
  // filled_native can still refuse the instance; nullptr is then returned as well.
  NativeObject<Record>* instance = filled_native<Record>(object);
  return instance == nullptr ? nullptr : &instance->value;
}

}  // namespace

PyTypeObject* tag_class() { return native_class<TagRecord>(g_tag_class, kTagClass); }

PyTypeObject* column_definition_class() {
  return native_class<ColumnDefinitionRecord>(g_column_definition_class, kColumnDefinitionClass);
}

PyTypeObject* span_tag_class() { return native_class<SpanTagRecord>(g_span_tag_class, kSpanTagClass); }

PyTypeObject* data_element_class() {
  // Only this class passes a second template argument: retire_cell, which moves a record into
  // CellLending::retire.
  return native_class<DataElementRecord, retire_cell>(g_data_element_class, kDataElementClass);
}

// Each accessor calls its *_class function first, so a lookup can fail with that function's
// exception before any type check.
const TagRecord* tag_record(PyObject* object) { return record_if_instance<TagRecord>(object, tag_class(), "PyTag"); }

const ColumnDefinitionRecord* column_definition_record(PyObject* object) {
  return record_if_instance<ColumnDefinitionRecord>(object, column_definition_class(), "PyColumnDefinition");
}

const SpanTagRecord* span_tag_record(PyObject* object) {
  return record_if_instance<SpanTagRecord>(object, span_tag_class(), "PySpanTag");
}

const DataElementRecord* data_element_record(PyObject* object) {
  return record_if_instance<DataElementRecord>(object, data_element_class(), "PyDataElement");
}

// The record is taken by value and moved into the new instance; the result is nullptr when the
// class cannot be made.
PyObject* new_tag(TagRecord record) {
  PyTypeObject* type = tag_class();
  return type == nullptr ? nullptr : new_native(type, std::move(record));
}

// Same as new_tag, for span tags.
PyObject* new_span_tag(SpanTagRecord record) {
  PyTypeObject* type = span_tag_class();
  return type == nullptr ? nullptr : new_native(type, std::move(record));
}

}  // namespace solvantrix::python
