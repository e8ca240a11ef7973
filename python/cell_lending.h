#pragma once

// A write lends the session the cells of the PyDataElement instances it is
// given, their bytes and span tags as the instances hold them, instead of
// copying every cell. Python code may still run while they are lent (the
// caller's __iter__ or __index__ while later arguments are converted, a
// finaliser): it may assign an instance's fields or release the instance.
// While any write is lending, such values are not freed but retired: they
// stay where they are, so every lent view keeps showing what it showed,
// and are freed when the last lending write ends. Writes may nest (Python
// code of one may start another).
//
// Use with the interpreter lock held.

#include "python/records.h"

namespace solvantrix::python {

class CellLending {
 public:
  CellLending();
  ~CellLending();
  CellLending(const CellLending&) = delete;
  CellLending& operator=(const CellLending&) = delete;

  // Whether a write is lending cells now.
  [[nodiscard]] static bool active();
  // Keeps the record's storage until no write is lending; frees it at once
  // when none is.
  static void retire(DataElementRecord record);
};

}  // namespace solvantrix::python
