#include "python/field_conversion.h"

#include <Python.h>

#include <cstring>
#include <limits>

#include "python/lent_bytes.h"
#include "python/new_containers.h"
#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// A new reference to the integer the object's index conversion gives.
PyObject* as_index(PyObject* object) { return PyNumber_Index(object); }

// An integer's value as one byte; OverflowError outside 0 to 255.
bool byte_of(PyObject* integer, std::uint8_t& out) {
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (wide == -1 && overflow == 0 && PyErr_Occurred()) return false;
  if (overflow != 0 || wide < 0 || wide > 255) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::uint8_t>(wide);
  return true;
}

}  // namespace

void raise_cannot_convert(PyObject* object, const char* target) {
  // The type's bare name, as the interpreter's own messages give it.
  const char* name = Py_TYPE(object)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name, target);
}

bool text_from_python(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_cannot_convert(object, "str");
    return false;
  }
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &length);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(length));
  return true;
}

bool path_from_python(PyObject* object, std::string& out) {
  if (!text_from_python(object, out)) return false;
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

bool i32_from_python(PyObject* object, std::int32_t& out) {
  const OwnedReference integer(as_index(object));
  if (!integer) return false;
  const long long value = PyLong_AsLongLong(integer.get());
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool u64_from_python(PyObject* object, std::uint64_t& out) {
  const OwnedReference integer(as_index(object));
  if (!integer) return false;
  out = PyLong_AsUnsignedLongLong(integer.get());
  return out != static_cast<std::uint64_t>(-1) || PyErr_Occurred() == nullptr;
}

bool flag_from_python(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  raise_cannot_convert(object, "bool");
  return false;
}

bool version_from_python(PyObject* object, std::array<std::int32_t, 3>& out) {
  if (!PyTuple_Check(object)) {
    raise_cannot_convert(object, "tuple");
    return false;
  }
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", length);
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    if (!i32_from_python(PyTuple_GET_ITEM(object, i), out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

namespace {

// The str and sequence checks that every sequence argument passes first.
bool is_item_sequence(PyObject* sequence) {
  if (PyUnicode_Check(sequence)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
    return false;
  }
  if (!PySequence_Check(sequence)) {
    raise_cannot_convert(sequence, "Sequence");
    return false;
  }
  return true;
}

// A new list of the items, which nothing else refers to.
PyObject* private_list(PyObject* items) {
  PyObject* copy = PyList_CheckExact(items) ? PyList_GetSlice(items, 0, PY_SSIZE_T_MAX) : PySequence_List(items);
  if (copy != nullptr) PyObject_GC_UnTrack(copy);
  return copy;
}

}  // namespace

PyObject* item_snapshot(PyObject* sequence) {
  if (!is_item_sequence(sequence)) return nullptr;
  if (PyTuple_CheckExact(sequence)) {
    return hold(sequence).release();
  }
  // A list is copied from its item array; anything else (list and tuple
  // subclasses included) through its own iteration, as list() would.
  return private_list(sequence);
}

PyObject* items_in_place(PyObject* sequence) {
  if (!is_item_sequence(sequence)) return nullptr;
  if (PyTuple_CheckExact(sequence) || PyList_CheckExact(sequence)) {
    return hold(sequence).release();
  }
  return private_list(sequence);
}

bool for_each_item(PyObject* sequence, const std::function<bool(PyObject*)>& visit) {
  const OwnedReference items(items_in_place(sequence));
  if (!items) return false;
  // The size is read again at every step and each item is held while it is
  // visited.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    const OwnedReference item = hold(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!visit(item.get())) return false;
  }
  return true;
}

bool bytes_from_python(PyObject* object, capsule::Bytes& out) {
  // bytes, bytearray and a plain memoryview of them hold exactly the
  // integers 0 to 255 that the item-by-item road below would read; copying
  // them runs no Python code.
  {
    LentBytes in_place;
    if (in_place.hold_in_place(object)) {
      out.assign(in_place.view().begin(), in_place.view().end());
      return true;
    }
  }
  // Items that are ints convert without running Python code, so they are
  // read in place; from the first item that may run some (__index__), the
  // walk goes on over a private copy of the items not yet read.
  out.clear();
  OwnedReference items(items_in_place(object));
  if (!items) return false;
  bool in_place = items.get() == object;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::uint8_t byte = 0;
    if (PyLong_CheckExact(item)) {
      if (!byte_of(item, byte)) return false;
      out.push_back(byte);
      continue;
    }
    if (in_place && PyList_CheckExact(items.get())) {
      items.reset(PyList_GetSlice(items.get(), i, PY_SSIZE_T_MAX));
      if (!items) return false;
      PyObject_GC_UnTrack(items.get());
      in_place = false;
      i = 0;
      item = PySequence_Fast_GET_ITEM(items.get(), 0);
    }
    const OwnedReference held = hold(item);
    const OwnedReference integer(as_index(item));
    if (!integer || !byte_of(integer.get(), byte)) return false;
    out.push_back(byte);
  }
  return true;
}

PyObject* text_to_python(std::string_view text) {
  // Texts that come back from capsules are UTF-8 as far as the engine is
  // concerned; a stray byte must not make a read fail.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* bytes_to_int_list(const capsule::Bytes& bytes) {
  return new_list(bytes, [](std::uint8_t byte) { return PyLong_FromLong(byte); });
}

}  // namespace solvantrix::python
