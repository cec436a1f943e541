// minimize_test.cpp: the minimizer's choice among every enumerated walk, and its aborts.
#include "minimize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_cost.hpp"
#include "rmsd.hpp"
#include "sampling.hpp"
#include "support/test_panic.hpp"

namespace karvel {
namespace {

using testing::fake_cost;
using testing::FakeCost;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

bool same_bits(const Structure& a, const Structure& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i].x) != std::bit_cast<std::uint64_t>(b[i].x) ||
        std::bit_cast<std::uint64_t>(a[i].y) != std::bit_cast<std::uint64_t>(b[i].y) ||
        std::bit_cast<std::uint64_t>(a[i].z) != std::bit_cast<std::uint64_t>(b[i].z)) {
      return false;
    }
  }
  return true;
}

double distance(const Point& p, const Point& q) {
  return std::hypot(p.x - q.x, p.y - q.y, p.z - q.z);
}

// Self-avoiding walks of 4 points from the origin (tests/data/saw_counts.json: OEIS A001394,
// A001336, A001412 and the bcc series).
struct LatticeCase {
  const char* lattice;
  std::size_t walks;
};

std::ostream& operator<<(std::ostream& out, const LatticeCase& c) { return out << c.lattice; }

class minimize_lattice_test : public ::testing::TestWithParam<LatticeCase> {};

TEST_P(minimize_lattice_test, scores_every_walk_and_keeps_the_first_of_equal_values) {
  const LatticeCase& c = GetParam();
  FakeCost fake{[](std::size_t, const Structure&) { return 1.0; }};
  const Structure best = minimize_cost("NLYI", fake_cost(fake, "NLYI"), c.lattice, 3.8, false);
  ASSERT_EQ(fake.seen.size(), c.walks);
  EXPECT_TRUE(same_bits(best, fake.seen.front()));
  ASSERT_EQ(best.size(), 4u);
  EXPECT_EQ(best[0].x, 0.0);
  EXPECT_EQ(best[0].y, 0.0);
  EXPECT_EQ(best[0].z, 0.0);
  for (std::size_t i = 1; i < best.size(); ++i) {
    EXPECT_NEAR(distance(best[i - 1], best[i]), 3.8, 1e-12);
  }
  for (const std::string& seq : fake.seqs) EXPECT_EQ(seq, "NLYI");
}

INSTANTIATE_TEST_SUITE_P(lattices, minimize_lattice_test,
                         ::testing::Values(LatticeCase{"tetrahedral", 36}, LatticeCase{"fcc", 1404},
                                           LatticeCase{"bcc", 392}, LatticeCase{"cubic", 150}));

// The values of some calls (the others get `otherwise`) and the call whose walk must win.
struct ChoiceCase {
  const char* label;
  std::vector<std::pair<std::size_t, double>> values;
  double otherwise;
  std::size_t winner;
};

std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) { return out << c.label; }

class minimize_choice_test : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(minimize_choice_test, keeps_the_first_walk_of_least_total_order_key) {
  const ChoiceCase& c = GetParam();
  FakeCost fake{[&c](std::size_t call, const Structure&) {
    for (const auto& [at, value] : c.values) {
      if (at == call) return value;
    }
    return c.otherwise;
  }};
  const Structure best = minimize_cost("AAAA", fake_cost(fake, "AAAA"), "cubic", 3.8, false);
  ASSERT_EQ(fake.seen.size(), 150u);
  EXPECT_TRUE(same_bits(best, fake.seen[c.winner]));
}

INSTANTIATE_TEST_SUITE_P(
    cases, minimize_choice_test,
    ::testing::Values(
        ChoiceCase{"a later equal value does not replace", {{3, 1}, {5, 1}}, 2, 3},
        ChoiceCase{"the last walk", {{149, -1}}, 0, 149},
        ChoiceCase{"minus zero below plus zero", {{0, 0.0}, {7, -0.0}}, 0.0, 7},
        ChoiceCase{"a positive NaN loses to every number", {{0, NaN}}, INF, 1},
        ChoiceCase{"a negative NaN wins over minus infinity", {{2, -INF}, {9, -NaN}}, -1e300, 9},
        ChoiceCase{"minus infinity wins over numbers", {{4, -INF}}, -1e300, 4}));

// A rotation about the axis (1, 2, 2) / 3 by 1 radian, and a shift.
Structure moved(const Structure& s) {
  const double c = std::cos(1.0);
  const double k = 1 - c;
  const double sn = std::sin(1.0);
  const double x = 1.0 / 3, y = 2.0 / 3, z = 2.0 / 3;
  const double r[3][3] = {{c + x * x * k, x * y * k - z * sn, x * z * k + y * sn},
                          {y * x * k + z * sn, c + y * y * k, y * z * k - x * sn},
                          {z * x * k - y * sn, z * y * k + x * sn, c + z * z * k}};
  Structure out;
  for (const Point& p : s) {
    out.push_back({r[0][0] * p.x + r[0][1] * p.y + r[0][2] * p.z + 5.0,
                   r[1][0] * p.x + r[1][1] * p.y + r[1][2] * p.z - 2.0,
                   r[2][0] * p.x + r[2][1] * p.y + r[2][2] * p.z + 0.5});
  }
  return out;
}

TEST(minimize_rmsd_test, finds_a_lattice_model_moved_in_space) {
  // A cubic walk scaled by 3.8, turned and shifted: some enumerated walk superposes onto it.
  const Structure model = moved({{0, 0, 0}, {3.8, 0, 0}, {3.8, 3.8, 0}, {3.8, 3.8, 3.8}});
  const Structure best = minimize_rmsd({model}, "cubic", 3.8, false);
  ASSERT_EQ(best.size(), 4u);
  EXPECT_LT(superposed_rmsd(best, model), 1e-9);
}

TEST(minimize_rmsd_test, chooses_the_least_rmsd_over_the_models) {
  // The first five C-alpha atoms of two Trp-cage models (1L2Y), off any lattice.
  const std::vector<Structure> gt = {
      {{-8.608, 3.135, -1.618},
       {-4.923, 4.002, -2.452},
       {-3.69, 2.738, 0.981},
       {-5.857, -0.449, 0.613},
       {-4.122, -1.167, -2.743}},
      {{-7.682, 6.025, -0.01},
       {-5.02, 4.162, -2.13},
       {-3.537, 2.636, 1.105},
       {-5.914, -0.393, 0.686},
       {-4.253, -1.225, -2.692}},
  };
  const Structure best = minimize_rmsd(gt, "tetrahedral", 3.8, false);
  // Every walk scored in enumeration order; the first strictly least one wins.
  const std::vector<Structure> walks =
      sample_solutions(5, 0, "enumerate", 0, 0, "tetrahedral", 3.8, false);
  ASSERT_EQ(walks.size(), 108u);
  const GroundTruth truth = ground_truth_from_models(gt);
  std::size_t winner = 0;
  double least = INF;
  for (std::size_t i = 0; i < walks.size(); ++i) {
    const double value = min_rmsd(truth, walks[i]);
    if (value < least) {
      least = value;
      winner = i;
    }
  }
  EXPECT_TRUE(same_bits(best, walks[winner]));
  // The least over the models, as the superposition of each model alone gives it.
  EXPECT_NEAR(least, std::min(superposed_rmsd(best, gt[0]), superposed_rmsd(best, gt[1])), 1e-12);
  EXPECT_GT(least, 0.1);
}

struct AbortCase {
  const char* label;
  std::function<void(FakeCost&)> call;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const AbortCase& c) { return out << c.label; }

class minimize_abort_test : public ::testing::TestWithParam<AbortCase> {};

TEST_P(minimize_abort_test, aborts_before_any_cost_runs) {
  const AbortCase& c = GetParam();
  FakeCost fake{[](std::size_t, const Structure&) { return 0.0; }};
  EXPECT_PANIC(c.call(fake), c.message);
  EXPECT_TRUE(fake.seen.empty());
}

const Structure LINE = {{0, 0, 0}, {3.8, 0, 0}, {7.6, 0, 0}};
constexpr const char* NO_VALUE = "There is no walk of this length to minimize over, so no value !";

INSTANTIATE_TEST_SUITE_P(
    cases, minimize_abort_test,
    ::testing::Values(
        AbortCase{"no model", [](FakeCost&) { minimize_rmsd({}, "cubic", 3.8, false); },
                  "assertion failed: gt.len() > 0"},
        AbortCase{"no model, before the lattice name",
                  [](FakeCost&) { minimize_rmsd({}, "hex", 3.8, false); },
                  "assertion failed: gt.len() > 0"},
        AbortCase{"the lattice name, before the models",
                  [](FakeCost&) {
                    minimize_rmsd({LINE, {LINE[0]}}, "hex", 3.8, false);
                  },
                  "Lattice \"hex\" is not recognized !"},
        AbortCase{"a later model shorter than the first",
                  [](FakeCost&) {
                    minimize_rmsd({LINE, {LINE[0]}}, "cubic", 3.8, false);
                  },
                  "index out of bounds: the len is 1 but the index is 1"},
        AbortCase{"a first model of no point",
                  [](FakeCost&) { minimize_rmsd({Structure{}}, "cubic", 3.8, false); }, NO_VALUE},
        AbortCase{"the lattice name of a cost",
                  [](FakeCost& fake) {
                    minimize_cost("AAA", fake_cost(fake, "AAA"), "Cubic", 3.8, false);
                  },
                  "Lattice \"Cubic\" is not recognized !"},
        AbortCase{
            "an empty sequence",
            [](FakeCost& fake) { minimize_cost("", fake_cost(fake, ""), "cubic", 3.8, false); },
            NO_VALUE}));

}  // namespace
}  // namespace karvel
