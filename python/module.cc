// The extension module: single-phase initialisation that registers the six
// classes, in order, each appending its name to __all__. The interpreter
// enters through loader/module_loader.cc, which loads this library.

#include <Python.h>

#include <array>
#include <type_traits>

#include "python/core_entry.h"
#include "python/entry_guard.h"
#include "python/owned_reference.h"
#include "python/session_classes.h"
#include "python/value_classes.h"

namespace solvantrix::python {
namespace {

constexpr const char* kModuleDoc =
    "Initialises the `solvantrix_engine` module.\n\n"
    "The initialiser, which the interpreter runs at the first `import solvantrix_engine`, adds the classes\n"
    "`PyTag`, `PySession` and `PySessionCapsule` (with the value classes `PyColumnDefinition`, `PySpanTag`\n"
    "and `PyDataElement`) to the module, making them available for use in Python.\n\n"
    "Arguments\n"
    "---------\n"
    "* The context of the interpreter that imports the module.\n"
    "* The module to which the classes are added.\n\n"
    "Returns\n"
    "-------\n"
    "Success or failure of the module initialisation: on failure, the import raises the error.\n";

PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT, "solvantrix_engine", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct Registration {
  const char* name;
  PyTypeObject* (*type)();
};

constexpr std::array<Registration, 6> kClasses = {{
    {"PyTag", tag_class},
    {"PyColumnDefinition", column_definition_class},
    {"PySpanTag", span_tag_class},
    {"PyDataElement", data_element_class},
    {"PySession", session_class},
    {"PySessionCapsule", session_capsule_class},
}};

// Appends `name` to the module's __all__, creating the list if there is none.
bool append_to_all(PyObject* module, const char* name) {
  OwnedReference all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  const OwnedReference text(PyUnicode_FromString(name));
  return text && PyList_Append(all.get(), text.get()) == 0;
}

bool register_class(PyObject* module, const Registration& registration) {
  PyTypeObject* type = registration.type();
  if (type == nullptr) return false;
  if (!append_to_all(module, registration.name)) return false;
  return PyObject_SetAttrString(module, registration.name, reinterpret_cast<PyObject*>(type)) == 0;
}

bool g_initialised = false;

PyObject* initialise() {
  // The class objects are process-wide, so the module may be initialised
  // only once per process.
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError, "solvantrix_engine may only be initialized once per interpreter process");
    return nullptr;
  }
  g_initialised = true;
  OwnedReference module(PyModule_Create(&g_module_definition));
  if (!module) return nullptr;
  for (const Registration& registration : kClasses) {
    if (!register_class(module.get(), registration)) return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace solvantrix::python

// The engine's side of the module's entry point: the loader calls it once
// the WebAssembly engine's library is in the process.
extern "C" __attribute__((visibility("default"))) PyObject* solvantrix_engine_core_initialise() {
  static_assert(std::is_same_v<decltype(&solvantrix_engine_core_initialise), solvantrix::python::CoreEntry>);
  return solvantrix::python::guarded<solvantrix::python::initialise>();
}
