#pragma once

// A byte-string argument read for the length of one call, where it can be,
// in the caller's own storage instead of a copy; for the module's sources
// (which include the interpreter's headers first).

#include <Python.h>

#include "capsule/bytes.h"
#include "python/owned_reference.h"

namespace solvantrix::python {

class LentBytes {
 public:
  LentBytes() = default;
  ~LentBytes();
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;

  // Takes what bytes_from_python (field_conversion.h) accepts, with the
  // same result and the same failures; false with its exception set. What
  // hold_in_place() holds is read where it lies; any other sequence is
  // converted item by item into a copy. Call once.
  [[nodiscard]] bool from_python(PyObject* object);

  // Holds the storage of bytes and bytearray (subclasses included) and of
  // a one-dimensional contiguous memoryview of unsigned bytes until this
  // value ends; their items are exactly those bytes. A bytes object is
  // immutable, and a held bytearray or memoryview refuses to be resized or
  // released meanwhile. Runs no Python code. False, with no exception set,
  // for anything else.
  [[nodiscard]] bool hold_in_place(PyObject* object);

  // The bytes, valid while this value lives.
  [[nodiscard]] capsule::BytesView view() const { return view_; }

 private:
  OwnedReference bytes_;  // a held bytes object
  Py_buffer buffer_{};    // a held buffer (its obj is non-null then)
  void (*release_)(PyObject*, Py_buffer*) = nullptr;
  capsule::Bytes copy_;
  capsule::BytesView view_;
};

}  // namespace solvantrix::python
