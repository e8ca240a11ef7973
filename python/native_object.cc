#include "python/native_object.h"

#include <array>

#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

// Renames the class object's type to the bare class name and, where the
// interpreter can, makes it immutable; takes over `created`.
PyTypeObject* finished_class(OwnedReference created) {
  // The dotted spec name records __module__ (repr(), help() and the stub
  // generator need it; a bare spec name earns a DeprecationWarning instead);
  // assigning __name__ then makes the type's own name bare, so that the
  // interpreter's messages ("'PyTag' object has no attribute ...") name the
  // class alone. That assignment is why the type is made immutable only
  // now, not through its spec.
  if (!created) return nullptr;
  const OwnedReference name(PyObject_GetAttrString(created.get(), "__name__"));
  if (!name || PyObject_SetAttrString(created.get(), "__name__", name.get()) != 0) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(created.release());
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
#endif
  return type;
}

}  // namespace

PyTypeObject* made_class(const ClassDefinition& definition, int instance_size, destructor deallocate) {
  std::array<PyType_Slot, 6> slots{};
  std::size_t count = 0;
  const auto add = [&](int slot, void* value) {
    if (value != nullptr) slots[count++] = PyType_Slot{slot, value};
  };
  add(Py_tp_doc, const_cast<char*>(definition.doc));
  add(Py_tp_new, reinterpret_cast<void*>(definition.construct));
  add(Py_tp_dealloc, reinterpret_cast<void*>(deallocate));
  add(Py_tp_getset, definition.properties);
  add(Py_tp_methods, definition.methods);
  // slots[count] stays {0, nullptr}, the end of the list.
  //
  // Not a base type (no subclassing); no instance dictionary and no weak
  // references, so only the listed properties and methods exist.
  PyType_Spec spec{definition.qualified_name, instance_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return finished_class(OwnedReference(PyType_FromSpec(&spec)));
}

std::nullptr_t raise_holds_nothing(PyObject* self) {
  PyErr_Format(PyExc_RuntimeError, "'%s' object holds nothing: it was not made by its constructor",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

}  // namespace solvantrix::python
