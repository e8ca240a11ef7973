#pragma once

// What the module's six classes share: the last step of making each class
// object, and the refusal of an instance that holds nothing.

#include "python/python_object.h"

namespace solvantrix::python {

// Takes over `created` (a new class object made from a spec named
// "solvantrix_engine.<class>", or nullptr with the interpreter's exception),
// renames its type to the bare class name (__module__ keeps the module's
// name) and, where the interpreter can (3.10 and later), makes it
// immutable: its attributes can then be neither replaced nor deleted, so no
// one can give it a __new__ that bypasses the constructor, nor change its
// methods and properties. nullptr with the exception on failure.
[[nodiscard]] PyTypeObject* finished_class(PyObject* created);

// Sets RuntimeError "'<class>' object holds nothing: it was not made by
// its constructor" for an instance whose memory was allocated without the
// class's constructor (possible where a class cannot be made immutable, on
// 3.9, or from C), and returns nullptr.
PyObject* raise_holds_nothing(PyObject* self);

}  // namespace solvantrix::python
