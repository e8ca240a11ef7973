#include "python/class_object.h"

#include <Python.h>

namespace solvantrix::python {

PyTypeObject* finished_class(PyObject* created) {
  // The dotted spec name records __module__ (repr(), help() and the stub
  // generator need it; a bare spec name earns a DeprecationWarning instead);
  // assigning __name__ then makes the type's own name bare, so that the
  // interpreter's messages ("'PyTag' object has no attribute ...") name the
  // class alone. That assignment is why the type is made immutable only
  // now, not through its spec.
  if (created == nullptr) return nullptr;
  PyObject* name = PyObject_GetAttrString(created, "__name__");
  const bool renamed = name != nullptr && PyObject_SetAttrString(created, "__name__", name) == 0;
  Py_XDECREF(name);
  if (!renamed) {
    Py_DECREF(created);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(created);
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
#endif
  return type;
}

PyObject* raise_holds_nothing(PyObject* self) {
  PyErr_Format(PyExc_RuntimeError, "'%s' object holds nothing: it was not made by its constructor",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

}  // namespace solvantrix::python
