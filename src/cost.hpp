// cost.hpp: the cost record of one call (a Python callable, a Lua function or contact energies).
#pragma once

#include <string>
#include <variant>

#include "contact_energy.hpp"
#include "lua_cost.hpp"
#include "structure.hpp"

namespace karvel {

// A Python callable, borrowed for the call: the call's own argument keeps it alive. The core
// never calls into the interpreter: it hands the structure to `evaluate`, which the Python layer
// sets when it recognises the callable (python/cost_argument.cpp), so that only that layer needs
// the interpreter's headers and a test can stand in a function of its own.
struct PythonCost {
  // Scores `structure` for `cost.seq` by `cost.callable`; aborts when that fails, or throws
  // support::Interrupted when Ctrl-C stopped it.
  using Evaluate = double (*)(const PythonCost& cost, const Structure& structure);

  std::string seq;
  void* callable;  // the callable object, which only `evaluate` knows how to call
  Evaluate evaluate;
};

// The cost of one call; the variants in tag order 0, 1, 2. It is built from the `cost` argument
// by python::build_cost (python/cost_argument.hpp).
using Cost = std::variant<PythonCost, LuaCost, ContactEnergyCost>;

// The cost of one structure.
double evaluate_cost(const Cost& cost, const Structure& structure);

}  // namespace karvel
