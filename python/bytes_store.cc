#include "python/bytes_store.h"

#include <Python.h>

#include <cstdint>
#include <memory>

#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

// The owner of a stored cell: its bytes object. Also tells the store's cells
// from any others (std::get_deleter).
struct ReleaseBytesObject {
  void operator()(void* object) const noexcept { Py_DECREF(static_cast<PyObject*>(object)); }
};

}  // namespace

std::optional<capsule::StoredCell> BytesObjectStore::store(std::size_t size) {
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  // Filled after this returns (by threads that run no Python code), and
  // not handed to Python code before the capsule's tag has verified: a
  // read returns it only from an opened capsule.
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (object == nullptr) return std::nullopt;
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
  return capsule::StoredCell{{data, size}, std::shared_ptr<void>(object, ReleaseBytesObject{})};
}

PyObject* bytes_object_of(const capsule::StoredCell& cell) {
  if (std::get_deleter<ReleaseBytesObject>(cell.owner) == nullptr) return nullptr;
  return hold(static_cast<PyObject*>(cell.owner.get())).release();
}

}  // namespace solvantrix::python
