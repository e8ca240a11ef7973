/*
 * Turns the C++ exception in flight into a pending Python exception.
 */
#include "python/entry_guard.h"

#include <Python.h>

#include <exception>
#include <new>

namespace solvantrix::python {

void raise_from_current_exception() noexcept {
  try {
    // bad_alloc is caught before std::exception, from which it derives, so it becomes MemoryError.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure in the engine");
  }
}

}  // namespace solvantrix::python
