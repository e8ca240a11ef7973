#pragma once

// The interpreter's object types, declared without the interpreter's headers
// so that the module's interfaces stay free of them.

struct _object;
struct _typeobject;

using PyObject = _object;
using PyTypeObject = _typeobject;
