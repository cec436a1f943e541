// python/convert.hpp: the arguments of the six functions as the plain values of the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/ref.hpp"
#include "rmsd.hpp"
#include "structure.hpp"

namespace karvel::python {

class Probe;

// The UTF-8 text of a str, each lone surrogate replaced by U+FFFD; the refused encoding is
// discarded by `probe` (no Python code runs, so its error is always an Exception).
std::string utf8_lossy(PyObject* str, Probe& probe);
// repr() of an object as UTF-8 text, or a placeholder when repr() fails (its error discarded by
// `probe`).
std::string repr_lossy(PyObject* object, Probe& probe);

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
// A sequence of structures as the ground truth of their models, the same as
// `ground_truth_from_models(models(object))` without holding the models apart on the way.
GroundTruth ground_truth(PyObject* object);

}  // namespace karvel::python
