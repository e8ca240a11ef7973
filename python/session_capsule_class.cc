// PySessionCapsule: an opened bundle. Reading runs the session capsule's
// read through the read policies with the interpreter lock held.

#include <Python.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/class_object.h"
#include "python/conversions.h"
#include "python/entry_guard.h"
#include "python/errors.h"
#include "python/field_conversion.h"
#include "python/gc_pause.h"
#include "python/new_list.h"
#include "python/session_classes.h"

namespace solvantrix::python {
namespace {

// Zero-filled by the interpreter: `filled` is false until
// new_session_capsule has built the members after it.
struct SessionCapsuleObject {
  PyObject_HEAD
  bool filled;
  BorrowFlag borrow;
  std::unique_ptr<session::SessionCapsule> capsule;
};

SessionCapsuleObject* as_capsule(PyObject* self) { return reinterpret_cast<SessionCapsuleObject*>(self); }

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void capsule_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (as_capsule(self)->filled) {
    as_capsule(self)->capsule.~unique_ptr();
    as_capsule(self)->borrow.~BorrowFlag();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Builds a tuple of what each maker returns (a new reference, or nullptr
// with an exception set); nullptr when one fails.
template <class... Makers>
PyObject* tuple_of(const Makers&... makers) {
  // Items are made one after the other and the first failure stops, so no
  // interpreter call runs with an exception already set; releasing a tuple
  // with empty slots is safe.
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Makers)));
  if (tuple == nullptr) return nullptr;
  Py_ssize_t index = 0;
  const auto put = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyTuple_SET_ITEM(tuple, index++, item);
    return true;
  };
  if (!(put(makers()) && ...)) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

PyObject* column_names(const std::vector<capsule::Column>& columns) {
  return new_list(columns, [](const capsule::Column& column) { return text_to_python(column.name); });
}

PyObject* column_tags(const std::vector<capsule::Column>& columns) {
  return new_list(columns, [](const capsule::Column& column) { return from_column_tags(column.tags); });
}

// Per record, per cell, a list of PySpanTag.
PyObject* span_tags(const session::ReturnedRecords& records) {
  return new_list_of(records.size(), [&records](std::size_t record) {
    return new_list_of(records.cell_count(record),
                       [&records, record](std::size_t cell) { return from_span_tags(records, record, cell); });
  });
}

constexpr std::array<Parameter, 1> kReadParameters = {{{"read_parameters"}}};

// The read shared by read_all and read_all_with_tags; nullopt with a
// Python exception set.
std::optional<session::ReadAllResult> read(PyObject* self, const char* function, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames, bool with_span_tags) {
  std::array<PyObject*, 1> in{};
  if (!match_arguments(function, kReadParameters, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)),
                       kwnames, in)) {
    return std::nullopt;
  }
  if (!as_capsule(self)->filled) {
    raise_holds_nothing(self);
    return std::nullopt;
  }
  SharedBorrow borrow(as_capsule(self)->borrow);
  if (!borrow.held()) return std::nullopt;
  if (!PyDict_Check(in[0])) {
    raise_cannot_convert(in[0], "dict");
    prefix_type_error("read_parameters");
    return std::nullopt;
  }
  session::ReadParameters parameters;
  if (!to_hashmap(in[0], parameters)) return std::nullopt;

  session::Result<session::ReadAllResult> result =
      with_span_tags ? as_capsule(self)->capsule->read_all(std::move(parameters))
                     : as_capsule(self)->capsule->read_all_without_span_tags(std::move(parameters));
  if (!result) {
    raise(PyWrapperError::from_session(PyWrapperErrorKind::CapsuleReadError, result.error()));
    return std::nullopt;
  }
  return std::move(*result);
}

PyObject* read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // read_all returns no span tags: they are not made.
  std::optional<session::ReadAllResult> result =
      read(self, "PySessionCapsule.read_all()", args, nargs, kwnames, /*with_span_tags=*/false);
  if (!result) return nullptr;
  const CollectorPause pause;
  return tuple_of([&] { return column_names(result->columns); }, [&] { return column_tags(result->columns); },
                  [&] { return get_2d_data_as_bytes(result->records); },
                  [&] { return text_to_python(as_capsule(self)->capsule->extra_data()); });
}

PyObject* read_all_with_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<session::ReadAllResult> result =
      read(self, "PySessionCapsule.read_all_with_tags()", args, nargs, kwnames, /*with_span_tags=*/true);
  if (!result) return nullptr;
  const CollectorPause pause;
  return tuple_of([&] { return from_capsule_tags(result->capsule_tags); },
                  [&] { return column_names(result->columns); }, [&] { return column_tags(result->columns); },
                  [&] { return get_2d_data_as_bytes(result->records); }, [&] { return span_tags(result->records); },
                  [&] { return text_to_python(as_capsule(self)->capsule->extra_data()); });
}

PyObject* capsule_ids(PyObject* self, PyObject*) {
  if (!as_capsule(self)->filled) return raise_holds_nothing(self);
  return new_list(as_capsule(self)->capsule->capsule_ids(), text_to_python);
}

PyObject* domain_id(PyObject* self, PyObject*) {
  if (!as_capsule(self)->filled) return raise_holds_nothing(self);
  return text_to_python(as_capsule(self)->capsule->domain_id());
}

constexpr const char* kSessionCapsuleDoc =
    "The Python-facing wrapper of a session capsule.\n\n"
    "A representation of an opened capsule that lets Python code interact with the contents of a capsule,\n"
    "such as reading all data contained within it.\n";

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

PyMethodDef kSessionCapsuleMethods[] = {
    {"read_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<read_all>)), METH_FASTCALL | METH_KEYWORDS,
     kReadAllDoc},
    {"read_all_with_tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<read_all_with_tags>)),
     METH_FASTCALL | METH_KEYWORDS, kReadAllWithTagsDoc},
    {"capsule_ids", guarded<capsule_ids>, METH_NOARGS, "capsule_ids($self)\n--\n\n"},
    {"domain_id", guarded<domain_id>, METH_NOARGS, "domain_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* g_session_capsule_class = nullptr;

}  // namespace

PyTypeObject* session_capsule_class() {
  if (g_session_capsule_class != nullptr) return g_session_capsule_class;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kSessionCapsuleDoc)},
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(capsule_dealloc)},
      {Py_tp_methods, kSessionCapsuleMethods},
      {0, nullptr},
  };
  PyType_Spec spec{"solvantrix_engine.PySessionCapsule", static_cast<int>(sizeof(SessionCapsuleObject)), 0,
                   Py_TPFLAGS_DEFAULT, slots};
  g_session_capsule_class = finished_class(PyType_FromSpec(&spec));
  return g_session_capsule_class;
}

PyObject* new_session_capsule(session::SessionCapsule capsule) {
  PyTypeObject* type = session_capsule_class();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_capsule(self)->borrow) BorrowFlag();
  new (&as_capsule(self)->capsule) std::unique_ptr<session::SessionCapsule>(
      std::make_unique<session::SessionCapsule>(std::move(capsule)));
  as_capsule(self)->filled = true;
  return self;
}

}  // namespace solvantrix::python
