#pragma once

// A write lends the session the cells of the PyDataElement instances it is
// given, their bytes and span tags as the instances hold them, instead of
// copying every cell. Python code may still run while they are lent (the
// caller's __iter__ or __index__ while later arguments are converted, a
// finaliser, another thread's write): it may assign an instance's fields
// or release the instance. Storage that a running write has been lent is
// then not freed but retired: it stays where it is, so every lent view
// keeps showing what it showed, and is freed when the write ends. Any
// other storage is freed at once. Writes may nest or overlap.
//
// Use with the interpreter lock held.

#include <cstdint>

#include "capsule/common.h"
#include "python/records.h"

namespace solvantrix::python {

class CellLending {
 public:
  CellLending();
  ~CellLending();
  CellLending(const CellLending&) = delete;
  CellLending& operator=(const CellLending&) = delete;

  // The record's cell, viewing the record's storage, which is kept from
  // being freed until this write ends (the record's marks say so).
  [[nodiscard]] capsule::DataElement lend(const DataElementRecord& record);

  // Frees the record's storage, except what a running write has been lent,
  // which is kept until that write ends.
  static void retire(DataElementRecord record) noexcept;

 private:
  std::uint64_t write_;  // this write's number, from 1
};

}  // namespace solvantrix::python
