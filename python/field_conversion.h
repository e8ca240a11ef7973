#pragma once

// Python values to the fields of the value classes and back. Every
// `*_from_python` returns false with the conversion's Python exception set,
// and leaves `out` unspecified; no argument prefix is added here.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "capsule/bytes.h"
#include "python/python_object.h"

namespace solvantrix::python {

// A str (subclasses too) as UTF-8. Other objects: TypeError; a lone
// surrogate: the interpreter's UnicodeEncodeError.
[[nodiscard]] bool text_from_python(PyObject* object, std::string& out);
// A text that names a file: as text_from_python, and a NUL inside it is
// refused with ValueError "embedded null byte", as the interpreter's own
// file functions do (the operating system would read the name only up to
// it, so a caller that checked the whole name would be sent elsewhere).
[[nodiscard]] bool path_from_python(PyObject* object, std::string& out);
// Through the interpreter's index conversion (bool included); outside the
// type's range: OverflowError.
[[nodiscard]] bool i32_from_python(PyObject* object, std::int32_t& out);
[[nodiscard]] bool u64_from_python(PyObject* object, std::uint64_t& out);
// Exactly True or False.
[[nodiscard]] bool flag_from_python(PyObject* object, bool& out);
// A tuple of exactly three signed 32-bit integers.
[[nodiscard]] bool version_from_python(PyObject* object, std::array<std::int32_t, 3>& out);
// A non-str sequence of integers 0 to 255 (bytes and bytearray included);
// an item outside that range, however large: OverflowError "out of range
// integral type conversion attempted".
[[nodiscard]] bool bytes_from_python(PyObject* object, capsule::Bytes& out);

// The items of a non-str sequence as they are at the call, as a new
// reference to a tuple or list that the caller's code cannot change: a
// tuple as it is (its items are fixed), any other sequence copied into a
// new list that the garbage collector does not track (so not even
// gc.get_referrers() hands it out). nullptr with a TypeError for a str or
// an object that is not a sequence.
//
// Conversions run Python code (__index__, __iter__, finalisers): walking
// the caller's own list instead would read its item array after that code
// may have cleared, grown or replaced it.
[[nodiscard]] PyObject* item_snapshot(PyObject* sequence);

// As item_snapshot, but a list is taken as it is, not copied: for walks
// that run no Python code while they read it (checking and copying the
// module's own records), and that read its size again at every step.
[[nodiscard]] PyObject* items_in_place(PyObject* sequence);

// Visits the items of a non-str sequence in order, as items_in_place gives
// them, each held by a strong reference for its visit; a str or an object
// that is not a sequence is refused with a TypeError. Stops at the first
// visit that returns false. The visit must run no Python code.
[[nodiscard]] bool for_each_item(PyObject* sequence, const std::function<bool(PyObject*)>& visit);

// TypeError "'<type of object>' object cannot be converted to '<target>'".
void raise_cannot_convert(PyObject* object, const char* target);

// New references, or nullptr with MemoryError (or, for text that is not
// UTF-8, a lossy decode never fails on content).
[[nodiscard]] PyObject* text_to_python(std::string_view text);
[[nodiscard]] PyObject* bytes_to_int_list(const capsule::Bytes& bytes);

}  // namespace solvantrix::python
