#pragma once

// The one shape of the module's six classes: each instance holds one C++
// value (a record, a session, an opened bundle) and the borrow state of the
// calls running on it; each class object is made once from a definition.
// For the module's sources (which include the interpreter's headers first);
// the layout is a template, so this header cannot stay free of them as the
// interfaces do.

#include <Python.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "python/borrow.h"

namespace solvantrix::python {

// What tells one class from another.
struct ClassDefinition {
  const char* qualified_name;  // "solvantrix_engine.<class>"
  const char* doc;             // with the text signature, where the class has one
  newfunc construct;
  PyGetSetDef* properties = nullptr;  // each nullptr: none
  PyMethodDef* methods = nullptr;
};

// An instance. The interpreter allocates it zero-filled, so `filled` is
// false until new_native has built the members after it: an instance whose
// memory was allocated any other way (a replaced __new__ where a class stays
// mutable, on 3.9, or from C) holds nothing, and is refused.
template <class Value>
struct NativeObject {
  PyObject_HEAD
  bool filled;
  BorrowFlag borrow;
  Value value;
};

// A new instance of `type` (a class made by native_class<Value>) holding
// `value`, moved in; nullptr with the interpreter's exception (`value` is
// then left as it was).
template <class Value>
  requires(!std::is_reference_v<Value>)
[[nodiscard]] PyObject* new_native(PyTypeObject* type, Value&& value);

// The instance `self` (of a class made by native_class<Value>) when it holds
// its value; else nullptr with RuntimeError "'<class>' object holds nothing:
// it was not made by its constructor".
template <class Value>
[[nodiscard]] NativeObject<Value>* filled_native(PyObject* self);

// The class object for instances holding a Value: made from `definition` on
// the first call and kept in `cache` for the life of the process; nullptr
// with the interpreter's exception when it refuses one (and made again on
// the next call). Its type name is the bare class name, it cannot be
// subclassed, its instances have no dictionary and no weak references, and
// where the interpreter can (3.10 and later) it is immutable: its
// attributes can be neither replaced nor deleted. `before_release`, when
// given (a function taking Value&), is handed the value of an instance
// being released, before the value is destroyed.
template <class Value, auto before_release = nullptr>
[[nodiscard]] PyTypeObject* native_class(PyTypeObject*& cache, const ClassDefinition& definition);

// ---- what the templates share, in native_object.cc

// A new class object whose instances take `instance_size` bytes and are
// released by `deallocate`; nullptr with the interpreter's exception.
[[nodiscard]] PyTypeObject* made_class(const ClassDefinition& definition, int instance_size, destructor deallocate);

// Sets the RuntimeError of filled_native and returns nullptr.
std::nullptr_t raise_holds_nothing(PyObject* self);

// ---- templates

template <class Value>
  requires(!std::is_reference_v<Value>)
inline PyObject* new_native(PyTypeObject* type, Value&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<NativeObject<Value>*>(self);
  new (&object->borrow) BorrowFlag();
  new (&object->value) Value(std::move(value));
  object->filled = true;
  return self;
}

template <class Value>
NativeObject<Value>* filled_native(PyObject* self) {
  auto* object = reinterpret_cast<NativeObject<Value>*>(self);
  if (!object->filled) return raise_holds_nothing(self);
  return object;
}

template <class Value, auto before_release>
void deallocate_native(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<NativeObject<Value>*>(self);
  if (object->filled) {
    if constexpr (!std::is_null_pointer_v<decltype(before_release)>) before_release(object->value);
    object->value.~Value();
    object->borrow.~BorrowFlag();
  }
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

template <class Value, auto before_release>
PyTypeObject* native_class(PyTypeObject*& cache, const ClassDefinition& definition) {
  if (cache == nullptr) {
    cache = made_class(definition, static_cast<int>(sizeof(NativeObject<Value>)),
                       deallocate_native<Value, before_release>);
  }
  return cache;
}

}  // namespace solvantrix::python
