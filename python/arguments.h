#pragma once

// Matching the positional and keyword arguments of a call to a callable's
// parameters, with the interpreter-style TypeErrors that name the callable,
// and the "argument '<name>': " prefix of a failed argument conversion.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "python/python_object.h"

namespace solvantrix::python {

struct Parameter {
  const char* name;
  bool required = true;  // an optional parameter defaults to None
};

// Vectorcall form: `args` holds `positional` positional arguments followed
// by the values of the keywords named in the tuple `keyword_names` (or
// nullptr). On success `out[i]` is the borrowed argument of parameter i, or
// nullptr where an optional parameter was not given. On failure a TypeError
// naming `function` (e.g. "PyTag.__new__()") is set and false returned.
[[nodiscard]] bool match_arguments(std::string_view function, std::span<const Parameter> parameters,
                                   PyObject* const* args, std::size_t positional, PyObject* keyword_names,
                                   std::span<PyObject*> out);

// Tuple-and-dict form, as a type's constructor receives them; `keywords` may
// be nullptr. The values in `out` are borrowed from `keywords`, a dict that
// Python code run by a conversion can reach (gc.get_referrers) and clear:
// hold them (hold_each) before converting any.
[[nodiscard]] bool match_arguments(std::string_view function, std::span<const Parameter> parameters,
                                   PyObject* positional, PyObject* keywords, std::span<PyObject*> out);

// After a failed conversion of `parameter`: a pending exception that is
// exactly a TypeError becomes TypeError "argument '<parameter>': <message>";
// any other exception stays as it is.
void prefix_type_error(const char* parameter);

// Converts the argument of `parameter` by calling `convert` (true, or false
// with a Python exception set); on failure the exception gets the prefix
// above and false is returned.
template <class Convert>
[[nodiscard]] bool convert_argument(const char* parameter, Convert&& convert) {
  if (std::forward<Convert>(convert)()) return true;
  prefix_type_error(parameter);
  return false;
}

}  // namespace solvantrix::python
