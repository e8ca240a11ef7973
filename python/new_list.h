#pragma once

// Building a result list from C++ items, for the module's sources (which
// include the interpreter's headers first); the list itself is a template,
// so this header cannot stay free of them as the interfaces do.

#include <Python.h>

#include <cstddef>

namespace solvantrix::python {

// A new list of `make(item)` for each item, in order; `make` returns a new
// reference or nullptr with a Python exception set, in which case the list
// and every item made so far are released and nullptr is returned.
template <class Items, class Make>
[[nodiscard]] PyObject* new_list(const Items& items, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* object = make(items[i]);
    if (object == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), object);
  }
  return list;
}

}  // namespace solvantrix::python
