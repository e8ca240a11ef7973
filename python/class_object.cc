#include "python/class_object.h"

#include <Python.h>

namespace solvantrix::python {

PyTypeObject* bare_named(PyObject* created) {
  // The dotted spec name records __module__ (repr(), help() and the stub
  // generator need it; a bare spec name earns a DeprecationWarning instead);
  // assigning __name__ then makes the type's own name bare, so that the
  // interpreter's messages ("'PyTag' object has no attribute ...") name the
  // class alone.
  if (created == nullptr) return nullptr;
  PyObject* name = PyObject_GetAttrString(created, "__name__");
  const bool renamed = name != nullptr && PyObject_SetAttrString(created, "__name__", name) == 0;
  Py_XDECREF(name);
  if (!renamed) {
    Py_DECREF(created);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

}  // namespace solvantrix::python
