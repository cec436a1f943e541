// contact_energy.hpp: the contact-energy cost, a table of pair energies summed over close pairs.
#pragma once

#include <cstddef>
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
  // max_counted_square(dmax), found once when the cost is built.
  double max_square;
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

// The largest squared distance s whose distance, the correctly rounded sqrt(s), is at most
// `dmax`; NaN when no distance is (a NaN or negative `dmax`). The root is monotone, so a pair
// whose squared distance is s lies at most `dmax` apart exactly when s <= max_counted_square(dmax):
// false for a NaN s, true for an infinite s only when `dmax` is +inf, as with the root itself.
double max_counted_square(double dmax);

namespace detail {

// The instances of the evaluation: the same comparisons and the same additions in the same
// order, so the same bits, from each.
enum class ContactKernel {
  scalar,  // one pair at a time: every CPU
  avx2,    // four pairs at a time, for structures of up to AVX2_POINTS points (scalar beyond)
  best,    // the one chosen for this CPU
};

// The most points whose coordinates the AVX2 instance copies to the stack, as it compares four
// pairs of a row at once from three arrays of coordinates.
inline constexpr std::size_t AVX2_POINTS = 512;

// Whether this CPU can run the instance.
bool contact_kernel_supported(ContactKernel kernel);

// evaluate_contact_energy by the given instance, for tests; the CPU must support it.
double evaluate_contact_energy_with(ContactKernel kernel, const ContactEnergyCost& cost,
                                    std::span<const Point> structure);

}  // namespace detail

}  // namespace karvel
