#pragma once

// Building result lists and tuples from C++ items, for the module's sources
// (which include the interpreter's headers first); they are templates, so
// this header cannot stay free of them as the interfaces do.

#include <Python.h>

#include <cstddef>

#include "python/owned_reference.h"

namespace solvantrix::python {

// A new list of `make(i)` for each i from 0 to count - 1, in order; `make`
// returns a new reference or nullptr with a Python exception set, in which
// case the list and every item made so far are released and nullptr is
// returned.
template <class Make>
[[nodiscard]] PyObject* new_list_of(std::size_t count, Make make) {
  OwnedReference list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* object = make(i);
    if (object == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

// A new list of `make(item)` for each item, in order, as new_list_of.
template <class Items, class Make>
[[nodiscard]] PyObject* new_list(const Items& items, Make make) {
  return new_list_of(items.size(), [&](std::size_t i) { return make(items[i]); });
}

// A new tuple of what each maker returns (a new reference, or nullptr with
// a Python exception set), made in order; nullptr when one fails, the
// items made so far released.
template <class... Makers>
[[nodiscard]] PyObject* tuple_of(const Makers&... makers) {
  // The first failure stops, so no interpreter call runs with an exception
  // already set; releasing a tuple with empty slots is safe.
  OwnedReference tuple(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Makers))));
  if (!tuple) return nullptr;
  Py_ssize_t index = 0;
  const auto put = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyTuple_SET_ITEM(tuple.get(), index++, item);
    return true;
  };
  if (!(put(makers()) && ...)) return nullptr;
  return tuple.release();
}

}  // namespace solvantrix::python
