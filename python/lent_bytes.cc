#include "python/lent_bytes.h"

#include <cstdint>
#include <cstring>

#include "python/field_conversion.h"

namespace solvantrix::python {
namespace {

capsule::BytesView view_of(const void* data, Py_ssize_t size) {
  return capsule::BytesView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

}  // namespace

LentBytes::~LentBytes() {
  if (release_ != nullptr) {
    // The export took a reference to its object, which bytearray's own
    // release slot leaves to the caller.
    const OwnedReference owner(buffer_.obj);
    release_(owner.get(), &buffer_);
  } else if (buffer_.obj != nullptr) {
    PyBuffer_Release(&buffer_);
  }
}

bool LentBytes::hold_in_place(PyObject* object) {
  if (PyBytes_Check(object)) {
    bytes_ = hold(object);
    view_ = view_of(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    // bytearray's own buffer slots, whatever a subclass defines: they only
    // count the export, which keeps the object from being resized, and run
    // no Python code.
    PyBufferProcs* procs = PyByteArray_Type.tp_as_buffer;
    if (procs->bf_getbuffer(object, &buffer_, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      buffer_ = Py_buffer{};
      return false;
    }
    release_ = procs->bf_releasebuffer;
    view_ = view_of(buffer_.buf, buffer_.len);
    return true;
  }
  if (PyMemoryView_Check(object)) {
    // Anything else (strided, several dimensions, wider items, released)
    // is left to the item-by-item road, which reads or refuses it.
    if (PyObject_GetBuffer(object, &buffer_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      buffer_ = Py_buffer{};
      return false;
    }
    const bool unsigned_bytes =
        buffer_.ndim == 1 && buffer_.itemsize == 1 && (buffer_.format == nullptr || std::strcmp(buffer_.format, "B") == 0);
    if (!unsigned_bytes) {
      PyBuffer_Release(&buffer_);
      buffer_ = Py_buffer{};
      return false;
    }
    view_ = view_of(buffer_.buf, buffer_.len);
    return true;
  }
  return false;
}

bool LentBytes::from_python(PyObject* object) {
  if (hold_in_place(object)) return true;
  if (!bytes_from_python(object, copy_)) return false;
  view_ = capsule::BytesView(copy_);
  return true;
}

}  // namespace solvantrix::python
