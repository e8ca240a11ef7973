#pragma once

// A strong reference that is released when it goes out of scope, for the
// module's sources (which include the interpreter's headers first).

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>

namespace solvantrix::python {

struct ReleaseReference {
  void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

// Takes over a new reference (or holds nullptr).
using OwnedReference = std::unique_ptr<PyObject, ReleaseReference>;

// A new strong reference to a borrowed object.
[[nodiscard]] inline OwnedReference hold(PyObject* borrowed) {
  Py_INCREF(borrowed);
  return OwnedReference(borrowed);
}

// Strong references to each of `objects` (nullptr stays nullptr).
template <std::size_t N>
[[nodiscard]] std::array<OwnedReference, N> hold_each(const std::array<PyObject*, N>& objects) {
  std::array<OwnedReference, N> held;
  for (std::size_t i = 0; i < N; ++i) {
    if (objects[i] != nullptr) held[i] = hold(objects[i]);
  }
  return held;
}

}  // namespace solvantrix::python
