// contact_energy.hpp: the contact-energy cost, a table of pair energies summed over close pairs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "structure.hpp"

namespace karvel {

// The energies of the residue pairs of one sequence, in pair order: i ascending, then j ascending
// from i + kmin. A pair counts when its points lie at most `dmax` apart.
struct ContactEnergyCost {
  double dmax;
  std::vector<double> energies;
  std::uint32_t kmin;
};

// The contact-energy branch of build_cost: reads `dict` (a dict or dict subclass, borrowed) as a
// dict of dicts of energies, outer key the earlier residue's letter, and builds the pair table for
// `seq`. Returns nullopt when the dictionary cannot be read (its Python error cleared), so that
// build_cost goes on to its "Cannot recognize {} !" abort. Aborts when the dictionary changes
// while it is read, when a letter or a pair of `seq` has no energy, and when `seq` holds a letter
// of more than one byte.
std::optional<ContactEnergyCost> build_contact_energy_cost(PyObject* dict, std::string_view seq,
                                                           std::uint32_t kmin, double dmax);

// The sum of the energies of the counted pairs of `structure`, added from 0.0 in pair order.
// Aborts with "index out of bounds: ..." when a counted pair lies past the table.
double evaluate_contact_energy(const ContactEnergyCost& cost, std::span<const Point> structure);

}  // namespace karvel
