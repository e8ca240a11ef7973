/*
 * Matches a Python call's arguments against a fixed list of named parameters and fills one
 * borrowed slot per parameter. It raises TypeErrors worded like the interpreter's. The vectorcall
 * form takes an argument array plus a tuple of keyword names, and the other form takes a tuple
 * plus a dict. Both first clear the slots, then place positional arguments by index, pass each
 * keyword through place_keyword, and finally report missing required parameters. prefix_type_error
 * separately rewrites a pending conversion TypeError and keeps the original as its cause.
 */
#include "python/arguments.h"

#include <Python.h>

#include <string>
#include <vector>

#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += (i + 1 == names.size()) ? " and " : " ";
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

// Always returns false so that callers can return its result directly. The count includes optional
// parameters.
bool too_many_positional(std::string_view function, std::size_t parameters, std::size_t given) {
  raise_type_error(std::string(function) + " takes " + std::to_string(parameters) + " positional arguments but " +
                   std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  return false;
}

// Places one keyword argument; false with a TypeError when it names no
// parameter or one already given. The name is compared as it is, never
// encoded: a name that is no valid UTF-8 (a lone surrogate) is just another
// unexpected keyword, and a str subclass's own __eq__ is not called.
bool place_keyword(std::string_view function, std::span<const Parameter> parameters, PyObject* keyword,
                   PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(keyword)) {
    raise_type_error(std::string(function) + " keywords must be strings");
    return false;
  }
  // A linear scan over the parameters. A slot already filled by a positional argument also counts
  // as a duplicate, so with `a` as the first parameter, f(1, a=2) fails here.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, parameters[i].name) != 0) continue;
    if (out[i] != nullptr) {
      raise_type_error(std::string(function) + " got multiple values for argument '" + parameters[i].name + "'");
      return false;
    }
    out[i] = value;
    return true;
  }
  const std::string head(function);
  // %U formats the keyword object itself, so the name appears without first being converted to a C
  // string.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", head.c_str(), keyword);
  return false;
}

bool check_required(std::string_view function, std::span<const Parameter> parameters, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (out[i] == nullptr && parameters[i].required) missing.push_back(parameters[i].name);
  }
  if (missing.empty()) return true;
  raise_type_error(std::string(function) + " missing " + std::to_string(missing.size()) + " required positional " +
                   (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  return false;
}

}  // namespace

bool match_arguments(std::string_view function, std::span<const Parameter> parameters, PyObject* const* args,
                     std::size_t positional, PyObject* keyword_names, std::span<PyObject*> out) {
  // Slots are reset because check_required treats nullptr as "not given". On a failure return,
  // some slots may already be filled. `out` must hold at least parameters.size() entries.
  for (PyObject*& slot : out) slot = nullptr;
  if (positional > parameters.size()) return too_many_positional(function, parameters.size(), positional);
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
  if (keyword_names != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(keyword_names);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In the vectorcall layout, the value of the k-th keyword name sits directly after the
      // positional arguments, at args[positional + k].
      if (!place_keyword(function, parameters, PyTuple_GET_ITEM(keyword_names, k), args[positional + k], out)) {
        return false;
      }
    }
  }
  return check_required(function, parameters, out);
}

bool match_arguments(std::string_view function, std::span<const Parameter> parameters, PyObject* positional,
                     PyObject* keywords, std::span<PyObject*> out) {
  for (PyObject*& slot : out) slot = nullptr;
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(positional));
  if (given > parameters.size()) return too_many_positional(function, parameters.size(), given);
  for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(positional, static_cast<Py_ssize_t>(i));
  if (keywords != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed keys and values in the dict's order, and the first bad keyword
    // stops the loop.
    while (PyDict_Next(keywords, &position, &key, &value)) {
      if (!place_keyword(function, parameters, key, value, out)) return false;
    }
  }
  return check_required(function, parameters, out);
}

void prefix_type_error(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The comparison is by exact identity, so a TypeError subclass passes through unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalizing turns the fetched value into an exception instance, which both str() and the
  // cause-setting call need. The OwnedReferences release the fetched references when the function
  // returns.
  PyErr_NormalizeException(&type, &value, &traceback);
  const OwnedReference held_type(type);
  OwnedReference cause(value);
  const OwnedReference cause_traceback(traceback);
  const OwnedReference message(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!message) return;  // the failure of str() is the pending exception now
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, message.get());
  // The replaced exception stays reachable as the cause.
  PyObject* new_type = nullptr;
  PyObject* new_value = nullptr;
  PyObject* new_traceback = nullptr;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  // The new exception is normalized as well, so that SetCause receives an instance. The fetched
  // traceback is reattached to the old exception because PyErr_Fetch keeps it apart from the
  // value.
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (cause_traceback) PyException_SetTraceback(cause.get(), cause_traceback.get());
  PyException_SetCause(new_value, cause.release());  // steals the cause
  PyErr_Restore(new_type, new_value, new_traceback);
}

}  // namespace solvantrix::python
