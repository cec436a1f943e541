// python/args.cpp: the fast-call argument parser with keyword names, and naming the argument
// whose conversion failed.
#include "python/args.hpp"

#include <string>

#include "python/errors.hpp"

namespace karvel::python {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // With exactly two names the separator is " and " with no comma; with three or more only the
      // last gets ", and ", so three names give 'a', 'b', and 'c'.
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

void intern_names(std::span<const char* const> names, std::span<PyObject*> interned) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Entries already filled, by an earlier call or by another thread, are kept as they are, so
    // each table is interned at most once per entry.
    if (interned[i] != nullptr) continue;
    PyObject* name = throw_if_null(PyUnicode_InternFromString(names[i]));
    // Checked again after interning because the call may run Python code that switches threads and
    // fills this entry; the surplus reference is dropped, so each entry holds one strong
    // reference.
    if (interned[i] == nullptr) {
      interned[i] = name;
    } else {
      Py_DECREF(name);
    }
  }
}

void fill_slots(const char* function_name, std::span<const char* const> names,
                std::span<PyObject* const> interned, std::size_t required, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  // The name in the messages, made only for one.
  const auto full_name = [function_name] { return std::string(function_name) + "()"; };
  const std::size_t n_params = names.size();
  const std::size_t n_positional = static_cast<std::size_t>(nargs);

  // 1. Positional arguments fill the first slots.
  if (n_positional > n_params) {
    const char* verb = n_positional == 1 ? "was" : "were";
    // When every parameter is required the message gives a single count, e.g. three given to a
    // two-parameter function: "f() takes 2 positional arguments but 3 were given"; otherwise it
    // gives a range, "from 1 to 2".
    if (required == n_params) {
      raise_error(PyExc_TypeError, full_name() + " takes " + std::to_string(n_params) +
                                       " positional arguments but " + std::to_string(n_positional) +
                                       " " + verb + " given");
    }
    raise_error(PyExc_TypeError, full_name() + " takes from " + std::to_string(required) + " to " +
                                     std::to_string(n_params) + " positional arguments but " +
                                     std::to_string(n_positional) + " " + verb + " given");
  }
  for (std::size_t i = 0; i < n_positional; ++i) slots[i] = args[i];

  // 2. Keyword arguments, in the order of their names.
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      std::size_t slot = 0;
      while (slot < n_params && interned[slot] != name) ++slot;
      if (slot == n_params) {
        // The identity search found nothing: either the caller's key is not the interned object,
        // or its entry is still empty, so the names are compared by text.
        for (slot = 0; slot < n_params; ++slot) {
          // Comparing with ASCII text cannot fail, even for a name holding lone surrogates.
          if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, names[slot]) == 0) {
            break;
          }
        }
      }
      if (slot == n_params) {
        raise_formatted(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                        full_name().c_str(), name);
      }
      // A slot already filled, by a positional argument or an earlier keyword, is a duplicate.
      if (slots[slot] != nullptr) {
        raise_error(PyExc_TypeError,
                    full_name() + " got multiple values for argument '" + names[slot] + "'");
      }
      // The keyword values follow the nargs positional ones in args, in kwnames order, so the k-th
      // keyword's value is args[nargs + k].
      slots[slot] = args[nargs + k];
    }
  }

  // 3. Required parameters that are still empty.
  if (n_positional < required) {
    // A fixed array suffices because required never exceeds the number of names, which is at most
    // MAX_PARAMETERS.
    const char* missing[MAX_PARAMETERS];
    std::size_t n_missing = 0;
    // Slots before n_positional were all filled in step 1, so only these can be empty; e.g. with
    // required 3, two positional arguments and no keywords, only the third is checked and may be
    // reported missing.
    for (std::size_t i = n_positional; i < required; ++i) {
      if (slots[i] == nullptr) missing[n_missing++] = names[i];
    }
    if (n_missing > 0) {
      raise_error(PyExc_TypeError,
                  full_name() + " missing " + std::to_string(n_missing) + " required positional " +
                      (n_missing == 1 ? "argument" : "arguments") + ": " +
                      quoted_list(std::span<const char* const>(missing, n_missing)));
    }
  }
}

void wrap_type_error(const char* name) {
  if (!PyErr_Occurred()) return;
  FetchedError old = fetch_normalized();
  // Only an exception whose type is exactly TypeError and that has a value is rewrapped; a
  // subclass or any other type is restored unchanged.
  if (old.type.get() != PyExc_TypeError || !old.value) {
    PyErr_Restore(old.type.release(), old.value.release(), old.traceback.release());
    return;
  }
  const Ref& old_value = old.value;
  // A step that fails below leaves its own error pending in place of the TypeError.
  Ref text = Ref::steal_or_null(PyObject_Str(old_value.get()));
  if (!text) return;
  Ref wrapped = Ref::steal_or_null(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!wrapped) return;
  Ref replacement = Ref::steal_or_null(PyObject_CallOneArg(PyExc_TypeError, wrapped.get()));
  if (!replacement) return;
  // PyException_GetCause returns a new reference or NULL, so the original cause stays on the chain
  // of the replacement.
  if (PyObject* cause = PyException_GetCause(old_value.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace karvel::python
