#pragma once

// PySession and PySessionCapsule: the Python classes over one session and
// one opened bundle.

#include "python/python_object.h"
#include "session/session_capsule.h"

namespace solvantrix::python {

// Created on first use and kept for the life of the process; nullptr with
// the interpreter's exception when it refuses one.
[[nodiscard]] PyTypeObject* session_class();
[[nodiscard]] PyTypeObject* session_capsule_class();

// A new PySessionCapsule owning `capsule`; nullptr with an exception set.
[[nodiscard]] PyObject* new_session_capsule(session::SessionCapsule capsule);

}  // namespace solvantrix::python
