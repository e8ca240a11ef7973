/*
 * Maps each error kind to its display prefix and turns an error into a pending Python
 * RuntimeError.
 */
#include "python/errors.h"

#include <Python.h>

#include <array>

#include "python/field_conversion.h"
#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

// Indexed by the kind's numeric value, so the entries must keep the declaration order of
// PyWrapperErrorKind, with one entry per kind; a kind added there needs an entry here.
constexpr std::array<std::string_view, 10> kPrefixes = {
    "Failure during handling of session: ",
    "Row counts differ between arguments: ",
    "Column definitions count does not match data columns count: ",
    "Column length inconsistency in data: ",
    "Span tag count inconsistent with span count: ",
    "Incorrect span information: ",
    "Failure while opening capsule: ",
    "Failure while reading capsule: ",
    "Failure while encapsulating capsule: ",
    "Failure while creating session: ",
};

}  // namespace

std::string_view display_prefix(PyWrapperErrorKind kind) { return kPrefixes[static_cast<std::size_t>(kind)]; }

PyWrapperError PyWrapperError::from_session(PyWrapperErrorKind kind, const session::SessionError& error) {
  return PyWrapperError{kind, error.debug()};
}

// A CapsuleOpenError with message "x" displays as "Failure while opening capsule: x".
std::string PyWrapperError::display() const {
  std::string text(display_prefix(kind));
  text += message;
  return text;
}

PyObject* raise(const PyWrapperError& error) {
  // Messages are built from UTF-8 texts, but a lossy decode keeps a stray
  // byte from turning the failure into a UnicodeDecodeError.
  const OwnedReference message(text_to_python(error.message));
  // If the decode itself fails, its own exception stays pending instead, and nullptr is still
  // returned.
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

}  // namespace solvantrix::python
