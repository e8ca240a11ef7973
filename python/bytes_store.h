#pragma once

// Where the capsules that PySession opens keep their large cells: each goes
// into a new bytes object when the bundle is opened, which a read then
// returns as it is whenever it shows the cell unchanged. Use, and release
// what it stores, with the interpreter lock held.

#include <cstddef>
#include <optional>

#include "capsule/cell_store.h"
#include "python/python_object.h"

namespace solvantrix::python {

class BytesObjectStore final : public capsule::CellStore {
 public:
  // A new bytes object of `size` bytes to fill; nullopt with MemoryError
  // set when the interpreter has none.
  [[nodiscard]] std::optional<capsule::StoredCell> store(std::size_t size) override;
};

// A new reference to the bytes object that holds `cell`, when a
// BytesObjectStore stored it; else null (and no exception).
[[nodiscard]] PyObject* bytes_object_of(const capsule::StoredCell& cell);

}  // namespace solvantrix::python
