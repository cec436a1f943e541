// contact_energy.cpp: the pair table of the contact-energy cost, and its evaluation.
#include "contact_energy.hpp"

#include <cmath>
#include <string>

#include "support/panic.hpp"

namespace karvel {

namespace {

// The energies of the pairs (i, j), j >= i + kmin, of `seq` in pair order; `seq` is all ASCII, so
// its bytes are its letters.
std::vector<double> pair_table(const ContactEnergyMap& map, std::string_view seq,
                               std::uint32_t kmin) {
  const std::uint64_t m = seq.size();
  std::vector<double> energies;
  if (kmin >= m) return energies;
  const std::uint64_t span = m - kmin;
  const std::uint64_t pairs = span * (span + 1) / 2;
  support::check_capacity(pairs, sizeof(double));
  energies.reserve(static_cast<std::size_t>(pairs));
  for (std::uint64_t i = 0; i + kmin < m; ++i) {
    const char a = seq[i];
    const auto row = map.find(static_cast<unsigned char>(a));
    if (row == map.end()) {
      support::panic(std::string("Contact energies for amino acid ") + a + " could not be found !");
    }
    for (std::uint64_t j = i + kmin; j < m; ++j) {
      const char b = seq[j];
      const auto e = row->second.find(static_cast<unsigned char>(b));
      if (e == row->second.end()) {
        support::panic(std::string("Contact energy for amino acid's pair ") + a + "-" + b +
                       " could not be found !");
      }
      energies.push_back(e->second);
    }
  }
  return energies;
}

}  // namespace

ContactEnergyCost build_contact_energy_cost(const ContactEnergyMap& map, std::string_view seq,
                                            std::uint32_t kmin, double dmax) {
  // The walks have one point per byte of `seq` and the table one entry per pair of letters; they
  // agree only when every letter is one byte.
  for (const char c : seq) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      support::panic("Contact energies need a sequence of ASCII letters !");
    }
  }
  return ContactEnergyCost{dmax, pair_table(map, seq, kmin), kmin};
}

double evaluate_contact_energy(const ContactEnergyCost& cost, std::span<const Point> structure) {
  const std::uint64_t n = structure.size();
  const std::uint64_t kmin = cost.kmin;
  const std::size_t length = cost.energies.size();
  double sum = 0.0;
  std::size_t k = 0;
  for (std::uint64_t i = 0; i + kmin < n; ++i) {
    const Point& p = structure[i];
    for (std::uint64_t j = i + kmin; j < n; ++j, ++k) {
      const Point& q = structure[j];
      const double dx = p.x - q.x;
      const double dy = p.y - q.y;
      const double dz = p.z - q.z;
      const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
      // A NaN distance or dmax fails the comparison: such a pair does not count.
      if (cost.dmax >= d) {
        if (k >= length) {
          support::panic("index out of bounds: the len is " + std::to_string(length) +
                         " but the index is " + std::to_string(k));
        }
        sum = sum + cost.energies[k];
      }
    }
  }
  return sum;
}

}  // namespace karvel
