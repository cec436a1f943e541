// contact_energy.hpp: the contact-energy cost, a table of pair energies summed over close pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "structure.hpp"

namespace karvel {

// A residue letter: one Unicode code point.
using Letter = char32_t;

// The energies as the caller gave them: [a][b] is the energy of a pair whose earlier residue has
// letter a and whose later residue has letter b. Only lives while the cost is built.
using ContactEnergyMap = std::unordered_map<Letter, std::unordered_map<Letter, double>>;

// The energies of the residue pairs of one sequence, in pair order: i ascending, then j ascending
// from i + kmin. A pair counts when its points lie at most `dmax` apart.
struct ContactEnergyCost {
  double dmax;
  std::vector<double> energies;
  std::uint32_t kmin;
};

// The contact-energy cost of `seq` once the energies are read (python/contact_energy_dict.hpp):
// the pair table, looked up in `map` once for all evaluations. Aborts when `seq` holds a letter of
// more than one byte, then when a letter or a pair of `seq` has no energy (the first pair in pair
// order that lacks one decides the message).
ContactEnergyCost build_contact_energy_cost(const ContactEnergyMap& map, std::string_view seq,
                                            std::uint32_t kmin, double dmax);

// The sum of the energies of the counted pairs of `structure`, added from 0.0 in pair order.
// Aborts with "index out of bounds: ..." when a counted pair lies past the table.
double evaluate_contact_energy(const ContactEnergyCost& cost, std::span<const Point> structure);

}  // namespace karvel
