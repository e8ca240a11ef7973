#pragma once

// The one error type of the Python layer, and how it becomes an exception.

#include <cstdint>
#include <string>
#include <string_view>

#include "python/python_object.h"
#include "session/session_error.h"

namespace solvantrix::python {

enum class PyWrapperErrorKind : std::uint8_t {
  SessionFailure,
  RowDimensionMismatch,
  ColumnDimensionMismatch,
  InconsistentColumnDimensions,
  IncompleteSpanTagInformation,
  IncorrectSpanInformation,
  CapsuleOpenError,
  CapsuleReadError,
  CapsuleEncapsulateError,
  SessionCreationError,
};

// The kind's display prefix, e.g. "Failure while opening capsule: ".
[[nodiscard]] std::string_view display_prefix(PyWrapperErrorKind kind);

struct PyWrapperError {
  PyWrapperErrorKind kind;
  std::string message;

  // A session failure under `kind`: the message is the failure's debug form.
  [[nodiscard]] static PyWrapperError from_session(PyWrapperErrorKind kind, const session::SessionError& error);

  // The prefix followed by the message.
  [[nodiscard]] std::string display() const;
};

// Sets RuntimeError carrying the message alone (no prefix), whatever the
// kind, and returns nullptr for the caller to hand back to the interpreter.
PyObject* raise(const PyWrapperError& error);

}  // namespace solvantrix::python
