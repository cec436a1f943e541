// python/cost_argument.hpp: recognising the cost argument, and calling a Python cost.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "cost.hpp"

namespace karvel::python {

// Recognises the `cost` argument: a callable first, then a tuple of two texts (the Lua function's
// name, then its source), then a dict of dicts of contact energies; anything else aborts with
// "Cannot recognize {} !". An exception that is no Exception, raised by a question asked of `cost`
// on the way (a value's float conversion, its str()), ends the call instead (Probe). Takes `seq`
// over. A Python cost borrows `cost`, which the call's own argument keeps alive for as long as the
// Cost lives.
Cost build_cost(PyObject* cost, std::string seq, std::uint32_t kmin, double dmax);

}  // namespace karvel::python
