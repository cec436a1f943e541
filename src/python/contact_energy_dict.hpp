// python/contact_energy_dict.hpp: reading the contact-energy dict of the cost argument.
#pragma once

#include <Python.h>

#include <optional>

#include "contact_energy.hpp"

namespace karvel::python {

// Reads `dict` (a dict or dict subclass, borrowed) as a dict of dicts of energies, outer key the
// earlier residue's letter. Returns nullopt, with no Python error pending, when the dictionary
// cannot be read, so that build_cost goes on to its "Cannot recognize {} !" abort. Aborts when the
// dictionary changes while it is read. A value's conversion is a probe: a KeyboardInterrupt (or any
// exception that is no Exception) that it raises ends the call instead (python/errors.hpp).
std::optional<ContactEnergyMap> read_contact_energy_dict(PyObject* dict);

}  // namespace karvel::python
