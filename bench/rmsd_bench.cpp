// rmsd_bench.cpp: building a ground truth, and the least superposed RMSD of a structure over the 38
// Trp-cage models.
#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <random>
#include <rmsd.hpp>
#include <vector>

#include "bench_data.hpp"

namespace {

#if defined(__GLIBC__)
// glibc hands the top of the heap back to the system once more than 128 KiB of it lies free, which
// a loop that builds and frees one ground truth of about 140 KiB would make it do each time, so
// that the loop would time the page faults of taking it back. A process whose heap holds other
// data above the ground truth does not see that.
const int keep_heap_top = mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif

// A structure near the models (model 17 turned by a quarter about z and stretched by 1% along
// it), so that every model's deviation is summed from the rotated points.
void min_rmsd_trp_cage(benchmark::State& state) {
  const std::vector<karvel::Structure> models = bench_data::load_models("1l2y_ca.json");
  const karvel::GroundTruth gt = karvel::ground_truth_from_models(models);
  karvel::Structure sol = models[17];
  for (karvel::Point& p : sol) p = {p.y + 0.3, -p.x, p.z * 1.01};
  for (auto _ : state) benchmark::DoNotOptimize(karvel::min_rmsd(gt, sol));
  state.counters["models"] = gt.n_models;
  state.counters["points"] = gt.n_points;
}

// Self-avoiding walks on the cubic lattice with a bond of 3.8, grown at random and restarted when
// stuck: far from every model, as the samples of `stats` are.
std::vector<karvel::Structure> random_walks(std::size_t count, std::size_t length) {
  std::mt19937_64 rng(7);
  std::vector<karvel::Structure> walks;
  while (walks.size() < count) {
    std::vector<std::array<int, 3>> sites = {{0, 0, 0}};
    for (int tries = 0; sites.size() < length && tries < 1000; ++tries) {
      std::array<int, 3> next = sites.back();
      const std::size_t d = rng() % 6;
      next[d % 3] += d < 3 ? 1 : -1;
      if (std::find(sites.begin(), sites.end(), next) == sites.end()) sites.push_back(next);
    }
    if (sites.size() < length) continue;
    karvel::Structure walk;
    for (const auto& [x, y, z] : sites) walk.push_back({3.8 * x, 3.8 * y, 3.8 * z});
    walks.push_back(std::move(walk));
  }
  return walks;
}

// Sampled walks against every model, as each sample of `stats` is scored.
void min_rmsd_trp_cage_walks(benchmark::State& state) {
  const std::vector<karvel::Structure> models = bench_data::load_models("1l2y_ca.json");
  const karvel::GroundTruth gt = karvel::ground_truth_from_models(models);
  const std::vector<karvel::Structure> walks = random_walks(256, gt.n_points);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvel::min_rmsd(gt, walks[i]));
    i = (i + 1) % walks.size();
  }
}

// A ground truth of 38 models of 76 points built from converted models, as `correlation` and
// `minimize_rmsd` build theirs: copies of the ubiquitin C-alpha trace, each shifted.
void ground_truth_ubiquitin(benchmark::State& state) {
  const karvel::Structure trace = bench_data::load_models("1ubq_ca.json").front();
  std::vector<karvel::Structure> models;
  for (int m = 0; m < 38; ++m) {
    karvel::Structure copy = trace;
    for (karvel::Point& p : copy) p = {p.x + m, p.y - 0.5 * m, p.z + 0.25 * m};
    models.push_back(std::move(copy));
  }
  for (auto _ : state) benchmark::DoNotOptimize(karvel::ground_truth_from_models(models));
}

}  // namespace

BENCHMARK(ground_truth_ubiquitin)->Unit(benchmark::kMicrosecond);
BENCHMARK(min_rmsd_trp_cage)->Unit(benchmark::kMicrosecond);
BENCHMARK(min_rmsd_trp_cage_walks)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
