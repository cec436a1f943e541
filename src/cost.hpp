// cost.hpp: the cost record of one call (a Python callable, a Lua function or contact energies).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <variant>

#include "contact_energy.hpp"
#include "lua_cost.hpp"
#include "structure.hpp"

namespace karvel {

// A Python callable, borrowed for the call: the call's own argument keeps it alive.
struct PythonCost {
  std::string seq;
  PyObject* callable;
};

// The cost of one call; the variants in tag order 0, 1, 2.
using Cost = std::variant<PythonCost, LuaCost, ContactEnergyCost>;

// Recognises the `cost` argument: a callable first, then a tuple of two texts (the Lua function's
// name, then its source), then a dict of dicts of contact energies; anything else aborts with
// "Cannot recognize {} !". Takes `seq` over.
Cost build_cost(PyObject* cost, std::string seq, std::uint32_t kmin, double dmax);

// The cost of one structure.
double evaluate_cost(const Cost& cost, const Structure& structure);

}  // namespace karvel
