// python/convert.hpp: conversions between Python objects and the plain values of the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/ref.hpp"
#include "structure.hpp"

namespace karvel::python {

// The UTF-8 text of a str, each lone surrogate replaced by U+FFFD.
std::string utf8_lossy(PyObject* str);
// repr() of an object as UTF-8 text, or a placeholder when repr() fails (its error is cleared).
std::string repr_lossy(PyObject* object);

// Raises TypeError "'<type>' object cannot be cast as '<target>'".
[[noreturn]] void raise_cannot_cast(PyObject* object, const char* target);

// Argument conversions. Each throws ErrorAlreadySet with the interpreter's exception pending.
// A str (or subclass) read in place: valid while the object lives.
std::string_view text_view(PyObject* object);
// An owned copy of the UTF-8 bytes of a str.
std::string text(PyObject* object);
// None (or an absent argument, NULL) gives nothing; anything else is converted as text.
std::optional<std::string> optional_text(PyObject* object);
// An unsigned 32-bit count through the index protocol.
std::uint32_t count(PyObject* object);
// A double through the float protocol.
double real(PyObject* object);
// An exact bool, or numpy's boolean.
bool flag(PyObject* object);
// A sequence of [x, y, z] points.
Structure structure(PyObject* object);
// A sequence of structures.
std::vector<Structure> models(PyObject* object);

// Result conversions. Each returns a new reference; a failure prints the pending error and aborts
// with "Python API call failed".
Ref new_float(double value);
Ref structure_to_list(const Structure& structure);
// The same list, or an empty Ref with the interpreter's error pending when it cannot be made.
Ref try_structure_to_list(const Structure& structure);

}  // namespace karvel::python
