// contact_energy_bench.cpp: the contact energy of one structure, by chain length and lattice.
//
// The proteins of tests/data (trp-cage, 20 residues; crambin, 46; ubiquitin, 76) and ubiquitin's
// sequence twice over (152), with the energies of Miyazawa and Jernigan, kmin 1 and dmax 7.8, as
// `stats` scores them. The structures are consecutive pivot samples of one thermalized chain,
// bonds of 3.8, on the default lattice (tetrahedral) and on the densest one (fcc, where more pairs
// lie within dmax). Each row is the time of one evaluation.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "coilwalk/lattice.hpp"
#include "coilwalk/pivot.hpp"
#include "contact_energy.hpp"
#include "sampling.hpp"

namespace {

constexpr std::uint32_t KMIN = 1;
constexpr double DMAX = 7.8;
constexpr double ARC_LENGTH = 3.8;
// Structures drawn ahead: enough to leave the branch predictor nothing to learn.
constexpr std::size_t POOL = 1024;

karvel::ContactEnergyCost cost_of(const std::string& seq) {
  karvel::ContactEnergyMap map;
  for (const auto& [a, row] : bench_data::load_pair_energies("miyazawa_jernigan_1996.json")) {
    for (const auto& [b, energy] : row) {
      map[static_cast<unsigned char>(a)][static_cast<unsigned char>(b)] = energy;
    }
  }
  return karvel::build_contact_energy_cost(map, seq, KMIN, DMAX);
}

template <class L>
std::vector<karvel::Structure> sampled_structures(std::uint32_t length) {
  auto chain = coilwalk::new_pivot_chain(L{}, length, coilwalk::thread_rng(), 100, 10);
  const double scale = ARC_LENGTH / coilwalk::bond_length(L{});
  std::vector<karvel::Structure> structures;
  structures.reserve(POOL);
  for (std::size_t i = 0; i < POOL; ++i) {
    structures.push_back(karvel::walk_to_structure(coilwalk::next_sample(chain), scale));
  }
  return structures;
}

template <class L>
void evaluate(benchmark::State& state, const std::string& seq) {
  const karvel::ContactEnergyCost cost = cost_of(seq);
  const std::vector<karvel::Structure> structures =
      sampled_structures<L>(static_cast<std::uint32_t>(seq.size()));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvel::evaluate_contact_energy(cost, structures[i]));
    i = (i + 1) % POOL;
  }
  state.counters["pairs"] = static_cast<double>(cost.energies.size());
}

template <class L>
void register_lattice(const std::string& lattice) {
  const std::string ubiquitin = bench_data::load_sequence("1ubq_ca.json");
  const std::pair<const char*, std::string> chains[] = {
      {"trp_cage_20", bench_data::load_sequence("1l2y_ca.json")},
      {"crambin_46", bench_data::load_sequence("1crn_ca.json")},
      {"ubiquitin_76", ubiquitin},
      {"ubiquitin_twice_152", ubiquitin + ubiquitin},
  };
  for (const auto& [name, seq] : chains) {
    benchmark::RegisterBenchmark(("contact_energy/" + lattice + "/" + name).c_str(), evaluate<L>,
                                 seq)
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_lattice<coilwalk::Tetrahedral>("tetrahedral");
  register_lattice<coilwalk::Fcc>("fcc");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
