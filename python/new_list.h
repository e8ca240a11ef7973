#pragma once

// Building a result list from C++ items, for the module's sources (which
// include the interpreter's headers first); the list itself is a template,
// so this header cannot stay free of them as the interfaces do.

#include <Python.h>

#include <cstddef>

namespace solvantrix::python {

// A new list of `make(i)` for each i from 0 to count - 1, in order; `make`
// returns a new reference or nullptr with a Python exception set, in which
// case the list and every item made so far are released and nullptr is
// returned.
template <class Make>
[[nodiscard]] PyObject* new_list_of(std::size_t count, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* object = make(i);
    if (object == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), object);
  }
  return list;
}

// A new list of `make(item)` for each item, in order, as new_list_of.
template <class Items, class Make>
[[nodiscard]] PyObject* new_list(const Items& items, Make make) {
  return new_list_of(items.size(), [&](std::size_t i) { return make(items[i]); });
}

}  // namespace solvantrix::python
