// rmsd_bench.cpp: the least superposed RMSD of a structure over the 38 Trp-cage models.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <rmsd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads the "models" array of tests/data/1l2y_ca.json: models of [x, y, z] points. Only this
// file's shape is understood: the array nests models, points and coordinates.
std::vector<karvel::Structure> load_trp_cage() {
  const std::string source = __FILE__;
  const std::string path = source.substr(0, source.rfind('/')) + "/../tests/data/1l2y_ca.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = text.find("\"models\"");
  if (pos == std::string::npos) throw std::runtime_error("no models in " + path);
  pos = text.find('[', pos);

  std::vector<karvel::Structure> models;
  std::vector<double> coords;
  int depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '[') {
      if (++depth == 2) models.emplace_back();
    } else if (c == ']') {
      if (depth == 3) {
        if (coords.size() != 3) throw std::runtime_error("a point without three coordinates");
        models.back().push_back({coords[0], coords[1], coords[2]});
        coords.clear();
      }
      if (--depth == 0) break;
    } else if (depth == 3 && (c == '-' || (c >= '0' && c <= '9'))) {
      char* end = nullptr;
      coords.push_back(std::strtod(text.c_str() + pos, &end));
      pos = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return models;
}

// A structure near the models (model 17 turned by a quarter about z and stretched by 1% along
// it), so that every model's deviation is summed from the rotated points.
void min_rmsd_trp_cage(benchmark::State& state) {
  const std::vector<karvel::Structure> models = load_trp_cage();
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
  const std::vector<karvel::Structure> models = load_trp_cage();
  const karvel::GroundTruth gt = karvel::ground_truth_from_models(models);
  const std::vector<karvel::Structure> walks = random_walks(256, gt.n_points);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(karvel::min_rmsd(gt, walks[i]));
    i = (i + 1) % walks.size();
  }
}

}  // namespace

BENCHMARK(min_rmsd_trp_cage)->Unit(benchmark::kMicrosecond);
BENCHMARK(min_rmsd_trp_cage_walks)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
