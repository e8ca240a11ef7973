#pragma once

// The last step of making one of the module's classes.

#include "python/python_object.h"

namespace solvantrix::python {

// Takes over `created` (a new class object made from a spec named
// "solvantrix_engine.<class>", or nullptr with the interpreter's exception)
// and renames its type to the bare class name; __module__ keeps the
// module's name. nullptr with the exception on failure.
[[nodiscard]] PyTypeObject* bare_named(PyObject* created);

}  // namespace solvantrix::python
