// PySessionCapsule: an opened bundle. Reading runs the session capsule's
// read through the read policies with the interpreter lock held.

#include <Python.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/conversions.h"
#include "python/entry_guard.h"
#include "python/errors.h"
#include "python/field_conversion.h"
#include "python/gc_pause.h"
#include "python/native_object.h"
#include "python/new_containers.h"
#include "python/session_classes.h"

namespace solvantrix::python {
namespace {

// Given to the class definition as its constructor, so calling PySessionCapsule from Python raises
// TypeError; instances are made by new_session_capsule around a capsule that a session opened.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// One str per column, in the order of `columns`; an empty vector gives an empty list, and a failed
// conversion releases the partial list through new_list_of.
PyObject* column_names(const std::vector<capsule::Column>& columns) {
  return new_list(columns, [](const capsule::Column& column) { return text_to_python(column.name); });
}

// Index for index with column_names: item i holds the tags of column i as from_column_tags
// converts them.
PyObject* column_tags(const std::vector<capsule::Column>& columns) {
  return new_list(columns, [](const capsule::Column& column) { return from_column_tags(column.tags); });
}

// Per record, per cell, a list of PySpanTag.
PyObject* span_tags(const session::ReturnedRecords& records) {
  // Two levels of new_list_of: the outer list has records.size() items, and item r has
  // cell_count(r) items. For 2 records of 3 cells the result is [[c, c, c], [c, c, c]], with c a
  // list of PySpanTag. A failure anywhere returns nullptr from the inner call, which makes the
  // outer call release everything built so far.
  return new_list_of(records.size(), [&records](std::size_t record) {
    return new_list_of(records.cell_count(record),
                       [&records, record](std::size_t cell) { return from_span_tags(records, record, cell); });
  });
}

// The single parameter, matched by position or by keyword in match_arguments.
constexpr std::array<Parameter, 1> kReadParameters = {{{"read_parameters"}}};

// The call shared by read_all and read_all_with_tags: matches and converts
// the arguments, reads, and hands the result and the capsule to
// `make_tuple`, which makes what the call returns.
template <class MakeTuple>
PyObject* read(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               bool with_span_tags, const MakeTuple& make_tuple) {
  // Zeroed so that a slot match_arguments leaves unfilled reads as nullptr; PyVectorcall_NARGS
  // strips the offset flag from nargs before it is counted.
  std::array<PyObject*, 1> in{};
  if (!match_arguments(function, kReadParameters, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)),
                       kwnames, in)) {
    return nullptr;
  }
  auto* object = filled_native<session::SessionCapsule>(self);
  if (object == nullptr) return nullptr;
  // Held from here to the return, across both the read and the building of the result, so the
  // tuple is made from a capsule that stays borrowed; when it cannot be held the call returns
  // nullptr.
  SharedBorrow borrow(object->borrow);
  if (!borrow.held()) return nullptr;
  // Only a dict passes (PyDict_Check also accepts its subclasses); anything else raises through
  // raise_cannot_convert before to_hashmap runs.
  if (!convert_argument("read_parameters", [&] {
        if (PyDict_Check(in[0])) return true;
        raise_cannot_convert(in[0], "dict");
        return false;
      })) {
    return nullptr;
  }
  session::ReadParameters parameters;
  if (!to_hashmap(in[0], parameters)) return nullptr;

  const session::SessionCapsule& capsule = object->value;
  // The flag picks which of the capsule's two reads runs: read_all passes false and
  // read_all_with_tags passes true. The parameters are moved into the read.
  const session::Result<session::ReadAllResult> result =
      with_span_tags ? capsule.read_all(std::move(parameters)) : capsule.read_all_without_span_tags(std::move(parameters));
  // A failed read reaches Python as a CapsuleReadError carrying the session's error.
  if (!result) return raise(PyWrapperError::from_session(PyWrapperErrorKind::CapsuleReadError, result.error()));
  // Declared after the read, so the pause covers only the conversion of the result into Python
  // objects and ends when read returns.
  const CollectorPause pause;
  return make_tuple(*result, capsule);
}

PyObject* read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // read_all returns no span tags: they are not made.
  return read(self, "PySessionCapsule.read_all()", args, nargs, kwnames, /*with_span_tags=*/false,
              [](const session::ReadAllResult& result, const session::SessionCapsule& capsule) {
                // Four items in the order kReadAllDoc lists; tuple_of runs the makers left to
                // right and stops at the first nullptr.
                return tuple_of([&] { return column_names(result.columns); },
                                [&] { return column_tags(result.columns); },
                                [&] { return get_2d_data_as_bytes(result.records); },
                                [&] { return text_to_python(capsule.extra_data()); });
              });
}

PyObject* read_all_with_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read(self, "PySessionCapsule.read_all_with_tags()", args, nargs, kwnames, /*with_span_tags=*/true,
              [](const session::ReadAllResult& result, const session::SessionCapsule& capsule) {
                // Six items: the capsule tags first, then the four items of read_all, with the
                // per-cell span tags placed before the extra data.
                return tuple_of([&] { return from_capsule_tags(result.capsule_tags); },
                                [&] { return column_names(result.columns); },
                                [&] { return column_tags(result.columns); },
                                [&] { return get_2d_data_as_bytes(result.records); },
                                [&] { return span_tags(result.records); },
                                [&] { return text_to_python(capsule.extra_data()); });
              });
}

PyObject* capsule_ids(PyObject* self, PyObject*) {
  const auto* object = filled_native<session::SessionCapsule>(self);
  if (object == nullptr) return nullptr;
  // One str per id, in the order capsule_ids() gives them.
  return new_list(object->value.capsule_ids(), text_to_python);
}

PyObject* domain_id(PyObject* self, PyObject*) {
  const auto* object = filled_native<session::SessionCapsule>(self);
  if (object == nullptr) return nullptr;
  return text_to_python(object->value.domain_id());
}

constexpr const char* kSessionCapsuleDoc =
    "The Python-facing wrapper of a session capsule.\n\n"
    "A representation of an opened capsule that lets Python code interact with the contents of a capsule,\n"
    "such as reading all data contained within it.\n";

// The first line, up to the -- separator, is the signature the interpreter reads from a method's
// docstring; the text after it is the docstring shown.
constexpr const char* kReadAllDoc =
    "read_all($self, read_parameters)\n--\n\n"
    "Reads all data from the capsule.\n\n"
    "Redaction is applied according to the read context given to the `open_capsule` call that created this\n"
    "object.\n\n"
    "Arguments\n"
    "---------\n"
    "* `read_parameters` (dict[str, str]): Extra parameters to be used when reading capsule.\n\n"
    "Returns\n"
    "-------\n"
    "A tuple of the column names, the column tags, a two-dimensional list of bytes of all redacted data,\n"
    "and the extra data; an error (RuntimeError) on failure.\n";

constexpr const char* kReadAllWithTagsDoc =
    "read_all_with_tags($self, read_parameters)\n--\n\n"
    "Reads all data from the capsule.\n\n"
    "Redaction is applied according to the read context given to the `open_capsule` call that created this\n"
    "object. Additionally, this function returns all capsule tags and the span tags of the rendered data.\n\n"
    "Arguments\n"
    "---------\n"
    "* `read_parameters` (dict[str, str]): Extra parameters to be used when reading capsule.\n\n"
    "Returns\n"
    "-------\n"
    "A tuple of the capsule tags, the column names, the column tags, a two-dimensional list of bytes of\n"
    "all redacted data, the span tags of each returned cell, and the extra data; an error (RuntimeError)\n"
    "on failure. The capsule tags' `tag_type` counts in the numbering of capsule-wide tags (0 string,\n"
    "1 number, 2 boolean, 3 date, 4 unary), that of column and span tags in theirs (0 unary, 1 string,\n"
    "2 number, 3 boolean, 4 date); see `PyTag`.\n";

// The fast-call functions are cast through void (*)() to the PyCFunction type that PyMethodDef
// stores; METH_FASTCALL | METH_KEYWORDS makes the interpreter call them with the (args, nargs,
// kwnames) signature they really have. The all-null entry ends the table.
PyMethodDef kSessionCapsuleMethods[] = {
    {"read_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<read_all>)), METH_FASTCALL | METH_KEYWORDS,
     kReadAllDoc},
    {"read_all_with_tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<read_all_with_tags>)),
     METH_FASTCALL | METH_KEYWORDS, kReadAllWithTagsDoc},
    {"capsule_ids", guarded<capsule_ids>, METH_NOARGS, "capsule_ids($self)\n--\n\n"},
    {"domain_id", guarded<domain_id>, METH_NOARGS, "domain_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The fourth entry, which the value classes fill with their properties, is nullptr here; this
// class offers methods only.
const ClassDefinition kSessionCapsuleClass{"solvantrix_engine.PySessionCapsule", kSessionCapsuleDoc, no_constructor,
                                          nullptr, kSessionCapsuleMethods};

// Filled by native_class on first use and reused after that.
PyTypeObject* g_session_capsule_class = nullptr;

}  // namespace

PyTypeObject* session_capsule_class() {
  return native_class<session::SessionCapsule>(g_session_capsule_class, kSessionCapsuleClass);
}

// The capsule is moved into the new instance; the result is nullptr, with the exception already
// set, when the class cannot be made.
PyObject* new_session_capsule(session::SessionCapsule capsule) {
  PyTypeObject* type = session_capsule_class();
  return type == nullptr ? nullptr : new_native(type, std::move(capsule));
}

}  // namespace solvantrix::python
