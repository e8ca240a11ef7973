#include "python/field_conversion.h"

#include <Python.h>

#include <cstring>
#include <limits>

#include "python/new_list.h"

namespace solvantrix::python {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// A new reference to the integer the object's index conversion gives.
PyObject* as_index(PyObject* object) { return PyNumber_Index(object); }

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

bool i32_from_python(PyObject* object, std::int32_t& out) {
  PyObject* integer = as_index(object);
  if (integer == nullptr) return false;
  const long long value = PyLong_AsLongLong(integer);
  Py_DECREF(integer);
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool u64_from_python(PyObject* object, std::uint64_t& out) {
  PyObject* integer = as_index(object);
  if (integer == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  Py_DECREF(integer);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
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

PyObject* sequence_items(PyObject* sequence) {
  if (PyUnicode_Check(sequence)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
    return nullptr;
  }
  if (!PySequence_Check(sequence)) {
    raise_cannot_convert(sequence, "Sequence");
    return nullptr;
  }
  return PySequence_Fast(sequence, "expected a sequence");
}

bool for_each_item(PyObject* sequence, const std::function<bool(PyObject*)>& visit) {
  PyObject* items = sequence_items(sequence);
  if (items == nullptr) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
  PyObject** item = PySequence_Fast_ITEMS(items);
  bool ok = true;
  for (Py_ssize_t i = 0; i < count && ok; ++i) ok = visit(item[i]);
  Py_DECREF(items);
  return ok;
}

bool bytes_from_python(PyObject* object, capsule::Bytes& out) {
  // bytes and bytearray hold exactly the integers 0 to 255 that the
  // item-by-item road below would read.
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
    out.assign(data, data + PyByteArray_GET_SIZE(object));
    return true;
  }
  out.clear();
  return for_each_item(object, [&](PyObject* item) {
    PyObject* integer = as_index(item);
    if (integer == nullptr) return false;
    const long long wide = PyLong_AsLongLong(integer);
    Py_DECREF(integer);
    if (wide == -1 && PyErr_Occurred()) return false;
    if (wide < 0 || wide > 255) {
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(wide));
    return true;
  });
}

PyObject* text_to_python(std::string_view text) {
  // Texts that come back from capsules are UTF-8 as far as the engine is
  // concerned; a stray byte must not make a read fail.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* bytes_to_python(const capsule::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* bytes_to_int_list(const capsule::Bytes& bytes) {
  return new_list(bytes, [](std::uint8_t byte) { return PyLong_FromLong(byte); });
}

}  // namespace solvantrix::python
