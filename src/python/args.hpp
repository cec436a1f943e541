// python/args.hpp: parameter tables, the fast-call argument parser, and converting one argument.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "python/ref.hpp"

namespace karvel::python {

// The most parameters a function may have.
inline constexpr std::size_t MAX_PARAMETERS = 64;

// What the parser knows of one function: its name, its parameter names in order (all
// positional-or-keyword) and how many of the first ones are required. The number of parameters
// is part of the type, so that the parser's slots are always exactly as many as the names.
template <std::size_t N>
struct ParameterTable {
  static_assert(N <= MAX_PARAMETERS);
  static constexpr std::size_t size = N;

  const char* function_name;
  std::array<const char*, N> names;
  std::size_t required;

  // The position of the parameter `name`. Evaluated only while compiling, where a name the table
  // does not hold is an error: no wrapper reads an argument by a position counted by hand.
  consteval std::size_t slot(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (std::string_view(names[i]) == name) return i;
    }
    throw "no parameter of this name";
  }
};

// Fills `slots` (one per name, all NULL on entry) with borrowed references to the arguments of a
// fast call with keyword names. On a mismatch raises TypeError and throws ErrorAlreadySet.
// A keyword is matched by identity with the interned names first (the interpreter interns the
// keywords of compiled calls, so that is the usual match), then by text. parse_arguments is the
// way in; this is the part that does not depend on the table's size.
void fill_slots(const char* function_name, std::span<const char* const> names,
                std::span<PyObject* const> interned, std::size_t required, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots);

// Fills the empty entries of `interned` with the interned str of the same name, kept for the rest
// of the process. Interning can run a collection, and with it Python code that switches threads:
// an entry filled meanwhile by another thread is kept, and one still empty is matched by text.
// Throws ErrorAlreadySet when a str cannot be made.
void intern_names(std::span<const char* const> names, std::span<PyObject*> interned);

// Replaces a pending exception whose type is exactly TypeError by TypeError
// "argument '<name>': <text>", keeping its cause; any other exception stays as it is.
void wrap_type_error(const char* name);

// The arguments of one call of the function that `Table` describes, by parameter name.
template <const auto& Table>
class Arguments {
 public:
  static constexpr std::size_t SIZE = std::remove_cvref_t<decltype(Table)>::size;

  // A parameter of the function, named where it is read. The name is looked up in the table
  // while compiling, so a misspelt or missing one does not build.
  class Parameter {
   public:
    // Implicit, so that a wrapper writes the name as a plain string literal.
    consteval Parameter(const char* name) : slot_(Table.slot(name)), name_(name) {}  // NOLINT
    std::size_t slot() const noexcept { return slot_; }
    const char* name() const noexcept { return name_; }

   private:
    std::size_t slot_;
    const char* name_;
  };

  explicit Arguments(const std::array<PyObject*, SIZE>& slots) noexcept : slots_(slots) {}

  // The argument as given (a borrowed reference), NULL when it was not.
  PyObject* operator[](Parameter parameter) const noexcept { return slots_[parameter.slot()]; }

  // The argument converted, NULL included for one not given; a failure raised as exactly
  // TypeError gets the parameter's name. Throws ErrorAlreadySet.
  template <class Convert>
  auto get(Parameter parameter, Convert&& conversion) const {
    try {
      return conversion(slots_[parameter.slot()]);
    } catch (const ErrorAlreadySet&) {
      wrap_type_error(parameter.name());
      throw;
    }
  }

  // As `get`, with `fallback` for an argument not given.
  template <class T, class Convert>
  T get_or(Parameter parameter, T fallback, Convert&& conversion) const {
    if (slots_[parameter.slot()] == nullptr) return fallback;
    return get(parameter, conversion);
  }

 private:
  std::array<PyObject*, SIZE> slots_;
};

// The arguments of a fast call with keyword names, matched against `Table`. On a mismatch raises
// TypeError and throws ErrorAlreadySet.
template <const auto& Table>
Arguments<Table> parse_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(Table.required <= Arguments<Table>::SIZE, "more required parameters than names");
  static std::array<PyObject*, Arguments<Table>::SIZE> interned{};  // strong references
  if (interned.back() == nullptr) intern_names(Table.names, interned);
  std::array<PyObject*, Arguments<Table>::SIZE> slots{};
  fill_slots(Table.function_name, Table.names, interned, Table.required, args, nargs, kwnames,
             slots);
  return Arguments<Table>(slots);
}

}  // namespace karvel::python
