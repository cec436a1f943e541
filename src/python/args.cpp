// python/args.cpp: the fast-call argument parser with keyword names.
#include "python/args.hpp"

#include <string>

#include "python/ref.hpp"

namespace karvel::python {

namespace {

[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw ErrorAlreadySet{};
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

void parse_arguments(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> slots) {
  const std::string full_name = std::string(table.function_name) + "()";
  const std::size_t n_params = table.names.size();
  const std::size_t n_positional = static_cast<std::size_t>(nargs);

  // 1. Positional arguments fill the first slots.
  if (n_positional > n_params) {
    const char* verb = n_positional == 1 ? "was" : "were";
    if (table.required == n_params) {
      raise_type_error(full_name + " takes " + std::to_string(n_params) +
                       " positional arguments but " + std::to_string(n_positional) + " " + verb +
                       " given");
    }
    raise_type_error(full_name + " takes from " + std::to_string(table.required) + " to " +
                     std::to_string(n_params) + " positional arguments but " +
                     std::to_string(n_positional) + " " + verb + " given");
  }
  for (std::size_t i = 0; i < n_positional; ++i) slots[i] = args[i];

  // 2. Keyword arguments, in the order of their names.
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      std::size_t slot = n_params;
      for (std::size_t i = 0; i < n_params; ++i) {
        // Comparing with ASCII text cannot fail, even for a name holding lone surrogates.
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, table.names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == n_params) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     full_name.c_str(), name);
        throw ErrorAlreadySet{};
      }
      if (slots[slot] != nullptr) {
        raise_type_error(full_name + " got multiple values for argument '" + table.names[slot] +
                         "'");
      }
      slots[slot] = args[nargs + k];
    }
  }

  // 3. Required parameters that are still empty.
  if (n_positional < table.required) {
    const char* missing[64];
    std::size_t n_missing = 0;
    for (std::size_t i = n_positional; i < table.required; ++i) {
      if (slots[i] == nullptr) missing[n_missing++] = table.names[i];
    }
    if (n_missing > 0) {
      raise_type_error(full_name + " missing " + std::to_string(n_missing) +
                       " required positional " + (n_missing == 1 ? "argument" : "arguments") +
                       ": " + quoted_list(std::span<const char* const>(missing, n_missing)));
    }
  }
}

}  // namespace karvel::python
