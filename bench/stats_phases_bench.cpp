// stats_phases_bench.cpp: one `stats` call split into its phases, so that the distance of the whole
// call to the sum of its parts, and of each part to what it must cost, can be read off.
//
// The call is the one of the Python benchmarks: trp-cage (20 residues, 38 models), contact
// energies of Miyazawa and Jernigan (kmin 1, dmax 7.8), 10000 pivot samples with thermalization
// factor 100 and autocorrelation factor 10, bonds of 3.8. Per lattice:
//   thermalization  building the chain, once per call
//   sampling        the pivot attempts of one sample (next_sample)
//   conversion      one walk to a structure (walk_to_structure, a new vector as in the call)
//   rmsd            the least RMSD of one structure over the 38 models (min_rmsd)
//   cost            the contact energy of one structure
//   ranking         Spearman's coefficient of the 10000 costs and RMSDs, once per call
//   stats_core      the sampling of `stats` (sample_costs_and_rmsds: the ground truth, the
//                   sampling driver over all of the above, the split into costs and RMSDs) plus
//                   the ranking: the call without its Python layer (arguments, reading the energy
//                   dict, the result)
// Every row reports `per_sample`, its time divided by the samples it stands for (10000 for the
// once-per-call rows), so the rows of one lattice add up to the cost of one sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "coilwalk/lattice.hpp"
#include "coilwalk/pivot.hpp"
#include "contact_energy.hpp"
#include "correlation/correlation.hpp"
#include "method.hpp"
#include "rmsd.hpp"
#include "sampling.hpp"
#include "statistics.hpp"

namespace {

using coilwalk::Bcc;
using coilwalk::Cubic;
using coilwalk::Fcc;
using coilwalk::Tetrahedral;
using karvel::Point;
using karvel::Structure;

using namespace bench_data::trp_cage_call;
// Walks and structures drawn ahead for the per-sample rows: enough to leave the branch predictor
// nothing to learn, few enough to stay in the second-level cache as one sample's data does.
constexpr std::size_t POOL = 1024;

struct Fixture {
  std::string seq;
  std::uint32_t length;
  std::vector<Structure> models;
  karvel::GroundTruth ground_truth;
  karvel::ContactEnergyCost contact;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    std::string seq = bench_data::load_sequence("1l2y_ca.json");
    const auto energies = bench_data::load_pair_energies("miyazawa_jernigan_1996.json");
    karvel::ContactEnergyMap map;
    for (const auto& [a, row] : energies) {
      for (const auto& [b, energy] : row)
        map[static_cast<unsigned char>(a)][static_cast<unsigned char>(b)] = energy;
    }
    std::vector<Structure> models = bench_data::load_models("1l2y_ca.json");
    karvel::GroundTruth ground_truth = karvel::ground_truth_from_models(models);
    karvel::ContactEnergyCost contact = karvel::build_contact_energy_cost(map, seq, KMIN, DMAX);
    const auto length = static_cast<std::uint32_t>(seq.size());
    return Fixture{std::move(seq), length, std::move(models), std::move(ground_truth),
                   std::move(contact)};
  }();
  return f;
}

template <class L>
double lattice_scale() {
  return ARC_LENGTH / coilwalk::bond_length(L{});
}

template <class L>
auto thermalized_chain() {
  return coilwalk::new_pivot_chain(L{}, fixture().length, coilwalk::thread_rng(),
                                   THERMALIZATION_FACTOR, AUTOCORRELATION_FACTOR);
}

// Consecutive samples of one chain, as a call draws them.
template <class L>
std::vector<coilwalk::Walk> sampled_walks(std::size_t count) {
  auto chain = thermalized_chain<L>();
  std::vector<coilwalk::Walk> walks;
  walks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) walks.push_back(coilwalk::next_sample(chain));
  return walks;
}

template <class L>
std::vector<Structure> sampled_structures(std::size_t count) {
  std::vector<Structure> structures;
  structures.reserve(count);
  for (const coilwalk::Walk& walk : sampled_walks<L>(count)) {
    structures.push_back(karvel::walk_to_structure(walk, lattice_scale<L>()));
  }
  return structures;
}

// `samples`: how many samples one iteration stands for; `per_sample` is the time divided by them.
void report_per_sample(benchmark::State& state, std::uint32_t samples) {
  state.counters["samples"] = samples;
  state.counters["per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class L>
void thermalization(benchmark::State& state) {
  for (auto _ : state) {
    auto chain = thermalized_chain<L>();
    benchmark::DoNotOptimize(chain.walk.data());
  }
  report_per_sample(state, SAMPLES);
}

template <class L>
void sampling(benchmark::State& state) {
  auto chain = thermalized_chain<L>();
  for (auto _ : state) benchmark::DoNotOptimize(coilwalk::next_sample(chain).data());
  report_per_sample(state, 1);
  state.counters["attempts"] = coilwalk::attempts_per_sample(chain);
}

template <class L>
void conversion(benchmark::State& state) {
  const std::vector<coilwalk::Walk> walks = sampled_walks<L>(POOL);
  const double scale = lattice_scale<L>();
  std::size_t i = 0;
  for (auto _ : state) {
    Structure structure = karvel::walk_to_structure(walks[i], scale);
    benchmark::DoNotOptimize(structure.data());
    i = (i + 1) % POOL;
  }
  report_per_sample(state, 1);
}

template <class L>
void rmsd(benchmark::State& state) {
  const std::vector<Structure> structures = sampled_structures<L>(POOL);
  const karvel::GroundTruth& gt = fixture().ground_truth;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvel::min_rmsd(gt, structures[i]));
    i = (i + 1) % POOL;
  }
  report_per_sample(state, 1);
}

template <class L>
void cost(benchmark::State& state) {
  const std::vector<Structure> structures = sampled_structures<L>(POOL);
  const karvel::ContactEnergyCost& contact = fixture().contact;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvel::evaluate_contact_energy(contact, structures[i]));
    i = (i + 1) % POOL;
  }
  report_per_sample(state, 1);
}

template <class L>
void ranking(benchmark::State& state) {
  std::vector<double> costs;
  std::vector<double> rmsds;
  for (const Structure& s : sampled_structures<L>(SAMPLES)) {
    costs.push_back(karvel::evaluate_contact_energy(fixture().contact, s));
    rmsds.push_back(karvel::min_rmsd(fixture().ground_truth, s));
  }
  for (auto _ : state) benchmark::DoNotOptimize(correlation::spearman(costs, rmsds));
  report_per_sample(state, SAMPLES);
}

// What `stats` does once its arguments are converted and its names parsed. The call takes over
// its sequence and cost, so each iteration hands it copies: 20 bytes and the pair table, nothing
// beside 10000 samples.
template <class L>
void stats_core(benchmark::State& state) {
  const Fixture& f = fixture();
  const karvel::SamplingMethod method{karvel::SamplingMethod::Tag::pivot, THERMALIZATION_FACTOR,
                                      AUTOCORRELATION_FACTOR};
  for (auto _ : state) {
    const karvel::CostsAndRmsds scores = karvel::sample_costs_and_rmsds(
        f.seq, ARC_LENGTH, f.models, karvel::Cost{f.contact}, SAMPLES, method, L::KIND, false);
    benchmark::DoNotOptimize(correlation::spearman(scores.costs, scores.rmsds));
  }
  report_per_sample(state, SAMPLES);
}

template <class L>
void register_lattice(const std::string& name) {
  const auto add = [&](const std::string& phase, void (*run)(benchmark::State&)) {
    return benchmark::RegisterBenchmark((phase + "/" + name).c_str(), run);
  };
  add("thermalization", thermalization<L>)->Unit(benchmark::kMillisecond);
  add("sampling", sampling<L>)->Unit(benchmark::kMicrosecond);
  add("conversion", conversion<L>)->Unit(benchmark::kMicrosecond);
  add("rmsd", rmsd<L>)->Unit(benchmark::kMicrosecond);
  add("cost", cost<L>)->Unit(benchmark::kMicrosecond);
  add("ranking", ranking<L>)->Unit(benchmark::kMillisecond);
  add("stats_core", stats_core<L>)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_lattice<Tetrahedral>("tetrahedral");
  register_lattice<Fcc>("fcc");
  register_lattice<Bcc>("bcc");
  register_lattice<Cubic>("cubic");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
