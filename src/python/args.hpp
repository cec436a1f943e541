// python/args.hpp: the fast-call argument parser with keyword names.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace karvel::python {

// What the parser knows of one function: its name, its parameter names in order (all
// positional-or-keyword) and how many of the first ones are required.
struct ParameterTable {
  const char* function_name;
  std::span<const char* const> names;
  std::size_t required;
};

// Fills `slots` (one per parameter, all NULL on entry) with borrowed references to the arguments
// of a fast call with keyword names. On a mismatch raises TypeError and throws ErrorAlreadySet.
void parse_arguments(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> slots);

}  // namespace karvel::python
