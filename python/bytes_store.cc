#include "python/bytes_store.h"

#include <Python.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>

namespace solvantrix::python {
namespace {

// MADV_POPULATE_WRITE (Linux 5.14), which older headers lack.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

// The owner of a stored cell: its bytes object. Also tells the store's cells
// from any others (std::get_deleter).
struct ReleaseBytesObject {
  void operator()(void* object) const noexcept { Py_DECREF(static_cast<PyObject*>(object)); }
};

// Faults in the fresh pages of [data, data + size) in one call, before the
// cipher writes them: cheaper than a fault per page in the middle of
// deciphering. Contents are left as they are; a kernel without the call
// leaves the faults to the writes.
void populate(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
}

}  // namespace

std::optional<capsule::StoredCell> BytesObjectStore::store(std::size_t size) {
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  // Not handed to Python code before the capsule's tag has verified and
  // every byte is written: a read returns it only from an opened capsule.
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (object == nullptr) return std::nullopt;
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
  populate(data, size);
  return capsule::StoredCell{{data, size}, std::shared_ptr<void>(object, ReleaseBytesObject{})};
}

PyObject* bytes_object_of(const capsule::StoredCell& cell) {
  if (std::get_deleter<ReleaseBytesObject>(cell.owner) == nullptr) return nullptr;
  PyObject* object = static_cast<PyObject*>(cell.owner.get());
  Py_INCREF(object);
  return object;
}

}  // namespace solvantrix::python
