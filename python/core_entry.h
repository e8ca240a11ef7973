#pragma once

// How the extension module's entry point (loader/module_loader.cc) reaches
// the engine's library once the WebAssembly engine's library is loaded: one
// exported C function that initialises the module.

#include "python/python_object.h"

namespace solvantrix::python {

// The symbol's name and type: a new module, or nullptr with the exception set.
inline constexpr const char* kCoreEntryName = "solvantrix_engine_core_initialise";
using CoreEntry = PyObject* (*)();

}  // namespace solvantrix::python
