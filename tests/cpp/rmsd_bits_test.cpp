// rmsd_bits_test.cpp: the least RMSD keeps its bits. The digests below were recorded from the
// kernels as they stood before their passes were reordered for speed; every result the new order
// gives must be the one the old order gave, on both kernel tables.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <rmsd.hpp>
#include <rmsd_kernels.hpp>
#include <string>
#include <vector>

#include "../../bench/bench_data.hpp"
#include "random_structures.hpp"

namespace {

using test_structures::moved;
using test_structures::spread;

using karvel::Point;
using karvel::Structure;
using karvel::detail::KernelTable;

// FNV-1a over the bits of the results, in order.
struct Digest {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(double d) {
    const auto b = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) value = (value ^ ((b >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  }
};

// Walks grown at random with the given steps (restarted when stuck), scaled to bonds of 3.8: far
// from the models, as the samples of `stats` are.
std::vector<Structure> grown_walks(std::mt19937_64& rng,
                                   const std::vector<std::array<int, 3>>& steps, std::size_t count,
                                   std::size_t length) {
  const double scale = 3.8 / std::sqrt(steps[0][0] * steps[0][0] + steps[0][1] * steps[0][1] +
                                       steps[0][2] * steps[0][2]);
  std::vector<Structure> walks;
  while (walks.size() < count) {
    std::vector<std::array<int, 3>> sites = {{0, 0, 0}};
    for (int tries = 0; sites.size() < length && tries < 1000; ++tries) {
      const std::array<int, 3>& step = steps[rng() % steps.size()];
      const std::array<int, 3> next = {sites.back()[0] + step[0], sites.back()[1] + step[1],
                                       sites.back()[2] + step[2]};
      if (std::find(sites.begin(), sites.end(), next) == sites.end()) sites.push_back(next);
    }
    if (sites.size() < length) continue;
    Structure walk;
    for (const auto& [x, y, z] : sites) walk.push_back({scale * x, scale * y, scale * z});
    walks.push_back(std::move(walk));
  }
  return walks;
}

const std::vector<std::array<int, 3>> CUBIC_STEPS = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                                     {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
const std::vector<std::array<int, 3>> FCC_STEPS = {{1, 1, 0}, {1, -1, 0}, {-1, 1, 0}, {-1, -1, 0},
                                                   {1, 0, 1}, {1, 0, -1}, {-1, 0, 1}, {-1, 0, -1},
                                                   {0, 1, 1}, {0, 1, -1}, {0, -1, 1}, {0, -1, -1}};

// The structures scored against the trp-cage models: lattice walks, and models near, far from
// and exactly on one of the models (formula, summed and zero deviations).
std::vector<Structure> trp_cage_probes(const std::vector<Structure>& models) {
  std::mt19937_64 rng(41);
  std::vector<Structure> probes = grown_walks(rng, CUBIC_STEPS, 600, models[0].size());
  for (Structure& s : grown_walks(rng, FCC_STEPS, 600, models[0].size())) probes.push_back(s);
  for (std::size_t m = 0; m < models.size(); ++m) {
    probes.push_back(moved(models[m], rng));
    for (double sigma : {1e-9, 1e-3, 0.3, 2.0, 6.0}) probes.push_back(moved(models[m], rng, sigma));
  }
  return probes;
}

std::uint64_t trp_cage_digest(KernelTable table, std::size_t model_count) {
  const karvel::detail::ScopedKernelTable scope(table);
  std::vector<Structure> models = bench_data::load_models("1l2y_ca.json");
  const std::vector<Structure> probes = trp_cage_probes(models);
  models.resize(model_count);
  const karvel::GroundTruth gt = karvel::ground_truth_from_models(models);
  Digest digest;
  for (const Structure& s : probes) digest.add(karvel::min_rmsd(gt, s));
  return digest.value;
}

// Pairs and small ground truths of the shapes where the deviation is had each way: generic,
// noisy, collinear, nearly collinear, planar, unrelated, mirrored, symmetric.
std::uint64_t shapes_digest(KernelTable table) {
  const karvel::detail::ScopedKernelTable scope(table);
  std::mt19937_64 rng(43);
  const std::array<double, 3> SHAPES[] = {{10, 7, 4}, {10, 0, 0}, {10, 1e-3, 1e-3}, {10, 6, 0}};
  Digest digest;
  for (int rep = 0; rep < 200; ++rep) {
    const auto [sx, sy, sz] = SHAPES[rep % 4];
    const std::size_t n = 2 + rng() % 60;
    const Structure p = spread(rng, n, sx, sy, sz);
    for (double sigma : {0.0, 1e-9, 1e-3, 1.0, 5.0}) {
      const Structure q = moved(p, rng, sigma);
      digest.add(karvel::superposed_rmsd(p, q));
      digest.add(karvel::superposed_rmsd(q, p));
    }
    Structure mirrored = p;
    for (Point& point : mirrored) point.x = -point.x;
    const std::vector<Structure> models = {spread(rng, n, 10, 7, 4), moved(mirrored, rng),
                                           moved(p, rng, 1), moved(p, rng, 5), moved(p, rng, 1e-6)};
    for (std::size_t count = 1; count <= models.size(); ++count) {
      const std::vector<Structure> first(models.begin(),
                                         models.begin() + static_cast<std::ptrdiff_t>(count));
      digest.add(karvel::min_rmsd(karvel::ground_truth_from_models(first), p));
    }
  }
  return digest.value;
}

std::vector<KernelTable> tables() {
  std::vector<KernelTable> out = {KernelTable::baseline};
  if (karvel::detail::kernel_table_supported(KernelTable::avx2)) out.push_back(KernelTable::avx2);
  return out;
}

TEST(rmsd_bits_test, trp_cage_models_against_walks_and_near_copies) {
  const std::map<std::size_t, std::uint64_t> recorded = {{1, 0x84b36c2e84a1d6afull},
                                                         {3, 0x99b78be2463834edull},
                                                         {4, 0x7cab59ac742538b0ull},
                                                         {5, 0x1439a917c5a1e89full},
                                                         {38, 0x0aff086f3a879d63ull}};
  for (const KernelTable table : tables()) {
    for (const auto& [models, digest] : recorded) {
      EXPECT_EQ(trp_cage_digest(table, models), digest)
          << "table " << static_cast<int>(table) << ", " << models << " models";
    }
  }
}

TEST(rmsd_bits_test, shapes_of_every_kind) {
  const std::uint64_t recorded = 0xabf9d59ab6d9728cull;
  for (const KernelTable table : tables()) {
    EXPECT_EQ(shapes_digest(table), recorded) << "table " << static_cast<int>(table);
  }
}

}  // namespace
