/*
 * Grants borrows by checking and updating one counter: shared borrows count it up from zero, and
 * an exclusive one sets it to -1.
 */
#include "python/borrow.h"

#include <Python.h>

namespace solvantrix::python {

bool BorrowFlag::try_shared() {
  if (state_ < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++state_;
  return true;
}

bool BorrowFlag::try_exclusive() {
  if (state_ != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  state_ = -1;
  return true;
}

}  // namespace solvantrix::python
