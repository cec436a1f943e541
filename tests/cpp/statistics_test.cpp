// statistics_test.cpp: the summaries of `stats`, the pairing of costs with RMSDs, and the order
// of the checks of `stats` and `correlation`.
#include "statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_cost.hpp"
#include "rmsd.hpp"
#include "support/test_panic.hpp"

namespace karvel {
namespace {

using testing::fake_cost;
using testing::FakeCost;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

struct SummaryCase {
  const char* label;
  std::vector<double> values;
  std::size_t i_min;
  double mean;
  std::size_t i_max;
};

std::ostream& operator<<(std::ostream& out, const SummaryCase& c) { return out << c.label; }

class min_avg_max_test : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(min_avg_max_test, first_extremes_and_the_mean) {
  const SummaryCase& c = GetParam();
  const MinAvgMax r = min_avg_max(c.values);
  EXPECT_EQ(r.i_min, c.i_min);
  EXPECT_EQ(r.i_max, c.i_max);
  if (std::isnan(c.mean)) {
    EXPECT_TRUE(std::isnan(r.mean)) << r.mean;
  } else {
    EXPECT_EQ(r.mean, c.mean);
    EXPECT_EQ(std::signbit(r.mean), std::signbit(c.mean));
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, min_avg_max_test,
    ::testing::Values(SummaryCase{"one value", {2.5}, 0, 2.5, 0},
                      SummaryCase{"the first of equal extremes", {2, 1, 3, 1, 3}, 1, 2.0, 2},
                      SummaryCase{"a NaN first stays both extremes", {NaN, 1, 2}, 0, NaN, 0},
                      SummaryCase{"a later NaN replaces no extreme", {1, NaN, 0, 2}, 2, NaN, 3},
                      SummaryCase{"the infinities", {1, INF, -INF}, 2, NaN, 1},
                      // Started from 0.0 the sum would be +0.0.
                      SummaryCase{"the sum starts from the first value", {-0.0, -0.0}, 0, -0.0, 0},
                      // Added in order, each 1 is lost against 1e16.
                      SummaryCase{"the sum runs in index order", {1e16, 1, 1, -1e16}, 3, 0.0, 0}));

// The first four C-alpha atoms of the first Trp-cage model (1L2Y).
const Structure TRP_CAGE_4 = {{-8.608, 3.135, -1.618},
                              {-4.923, 4.002, -2.452},
                              {-3.69, 2.738, 0.981},
                              {-5.857, -0.449, 0.613}};

StatsArguments arguments(Cost cost, std::string seq, std::vector<Structure> gt,
                         std::optional<std::string> method, std::uint32_t sample_size,
                         std::string_view lattice, double arc_length) {
  StatsArguments a{};
  a.seq = std::move(seq);
  a.gt = std::move(gt);
  a.cost = std::move(cost);
  a.sample_size = sample_size;
  a.method = std::move(method);
  a.thermalization_factor = 10;
  a.autocorrelation_factor = 10;
  a.lattice = lattice;
  a.arc_length = arc_length;
  a.pbar = false;
  return a;
}

// Walks of 4 points from the origin and the sum of their squared end distances in lattice units
// (tests/data/saw_counts.json: OEIS A001394, A001336, A001412 and the bcc series).
struct EndDistanceCase {
  const char* lattice;
  double bond_length;
  std::size_t walks;
  double sum_squared_end_distance;
};

std::ostream& operator<<(std::ostream& out, const EndDistanceCase& c) { return out << c.lattice; }

class stats_enumeration_test : public ::testing::TestWithParam<EndDistanceCase> {};

TEST_P(stats_enumeration_test, averages_the_cost_over_every_walk) {
  const EndDistanceCase& c = GetParam();
  // With the bond length as arc length the structures keep their lattice coordinates.
  FakeCost fake{[](std::size_t, const Structure& s) {
    const Point& p = s.back();
    return p.x * p.x + p.y * p.y + p.z * p.z;
  }};
  const StatsResult r = stats(arguments(fake_cost(fake, "NLYI"), "NLYI", {TRP_CAGE_4}, "enumerate",
                                        3, c.lattice, c.bond_length));
  EXPECT_EQ(fake.seen.size(), c.walks);
  EXPECT_NEAR(r.avg_cost, c.sum_squared_end_distance / static_cast<double>(c.walks), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(lattices, stats_enumeration_test,
                         ::testing::Values(EndDistanceCase{"tetrahedral", std::sqrt(3.0), 36, 492},
                                           EndDistanceCase{"fcc", std::sqrt(2.0), 1404, 9816},
                                           EndDistanceCase{"bcc", std::sqrt(3.0), 392, 4248},
                                           EndDistanceCase{"cubic", 1.0, 150, 582}));

TEST(stats_test, pairs_each_cost_with_the_rmsd_of_its_own_sample) {
  // The cost is minus twice the sample's RMSD (exact in doubles): the least cost belongs to the
  // greatest RMSD, and a cost taken for an RMSD shows.
  const GroundTruth truth = ground_truth_from_models({TRP_CAGE_4});
  auto minus_rmsd = [&truth](std::size_t, const Structure& s) { return -2 * min_rmsd(truth, s); };
  FakeCost fake{minus_rmsd};
  const StatsResult r =
      stats(arguments(fake_cost(fake, "NLYI"), "NLYI", {TRP_CAGE_4}, "enumerate", 0, "fcc", 3.8));
  ASSERT_EQ(fake.seen.size(), 1404u);
  EXPECT_NEAR(r.correlation, -1.0, 1e-12);
  EXPECT_EQ(r.min_cost, -2 * r.max_rmsd);
  EXPECT_EQ(r.max_cost, -2 * r.min_rmsd);
  EXPECT_EQ(r.avg_cost, -2 * r.avg_rmsd);
  EXPECT_EQ(r.min_cost_rmsd, r.max_rmsd);
  EXPECT_EQ(r.max_cost_rmsd, r.min_rmsd);
  EXPECT_LT(r.min_rmsd, r.avg_rmsd);
  EXPECT_LT(r.avg_rmsd, r.max_rmsd);

  FakeCost again{minus_rmsd};
  EXPECT_EQ(correlation(arguments(fake_cost(again, "NLYI"), "NLYI", {TRP_CAGE_4}, "enumerate", 0,
                                  "fcc", 3.8)),
            r.correlation);
}

TEST(stats_test, equal_costs_give_the_first_sample_rmsd_and_no_correlation) {
  FakeCost fake{[](std::size_t, const Structure&) { return 2.0; }};
  const StatsResult r =
      stats(arguments(fake_cost(fake, "NLYI"), "NLYI", {TRP_CAGE_4}, "enumerate", 0, "bcc", 3.8));
  ASSERT_EQ(fake.seen.size(), 392u);
  const double first = min_rmsd(ground_truth_from_models({TRP_CAGE_4}), fake.seen.front());
  EXPECT_EQ(r.min_cost_rmsd, first);
  EXPECT_EQ(r.max_cost_rmsd, first);
  EXPECT_EQ(r.min_cost, 2.0);
  EXPECT_EQ(r.avg_cost, 2.0);
  EXPECT_EQ(r.max_cost, 2.0);
  EXPECT_TRUE(std::isnan(r.correlation));
}

TEST(stats_test, random_methods_draw_sample_size_structures) {
  for (const char* method : {"pivot", "dimerize"}) {
    FakeCost fake{[](std::size_t call, const Structure&) { return static_cast<double>(call); }};
    const StatsResult r =
        stats(arguments(fake_cost(fake, "NLYIQ"), "NLYIQ",
                        {{{0, 0, 0}, {3.8, 0, 0}, {3.8, 3.8, 0}, {0, 3.8, 0}, {0, 3.8, 3.8}}},
                        method, 7, "cubic", 3.8));
    ASSERT_EQ(fake.seen.size(), 7u) << method;
    EXPECT_EQ(r.min_cost, 0.0);
    EXPECT_EQ(r.avg_cost, 3.0);
    EXPECT_EQ(r.max_cost, 6.0);
    for (const Structure& s : fake.seen) EXPECT_EQ(s.size(), 5u);
  }
}

struct AbortCase {
  const char* label;
  std::string seq;
  std::vector<Structure> gt;
  std::optional<std::string> method;
  std::uint32_t sample_size;
  std::string_view lattice;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const AbortCase& c) { return out << c.label; }

class statistics_abort_test : public ::testing::TestWithParam<AbortCase> {};

TEST_P(statistics_abort_test, stats_and_correlation_abort_alike) {
  const AbortCase& c = GetParam();
  for (const bool summary : {true, false}) {
    FakeCost fake{[](std::size_t, const Structure&) { return 0.0; }};
    StatsArguments a =
        arguments(fake_cost(fake, c.seq), c.seq, c.gt, c.method, c.sample_size, c.lattice, 3.8);
    if (summary) {
      EXPECT_PANIC(stats(std::move(a)), c.message);
    } else {
      EXPECT_PANIC(correlation(std::move(a)), c.message);
    }
    EXPECT_TRUE(fake.seen.empty()) << (summary ? "stats" : "correlation");
  }
}

const Structure LINE_3 = {{0, 0, 0}, {3.8, 0, 0}, {7.6, 0, 0}};

INSTANTIATE_TEST_SUITE_P(
    cases, statistics_abort_test,
    ::testing::Values(AbortCase{"the method before the lattice",
                                "AAA",
                                {},
                                "iterate",
                                5,
                                "hex",
                                "Method Some(\"iterate\") is not recognized !"},
                      AbortCase{"the lattice before the models",
                                "AAA",
                                {},
                                std::nullopt,
                                5,
                                "hex",
                                "Lattice \"hex\" is not recognized !"},
                      AbortCase{"no model",
                                "AAA",
                                {},
                                std::nullopt,
                                5,
                                "cubic",
                                "The ground truth must have at least one model !"},
                      // The RMSD of a sample comes before its cost.
                      AbortCase{"models of another length",
                                "AAAA",
                                {LINE_3},
                                "enumerate",
                                5,
                                "cubic",
                                "assertion `left == right` failed\n  left: 4\n right: 3"},
                      AbortCase{"an empty sample of the pivot chain",
                                "AAA",
                                {LINE_3},
                                "pivot",
                                0,
                                "cubic",
                                "Cannot calculate the mean of an empty Vec !"},
                      AbortCase{"an empty sample of dimerization",
                                "AAA",
                                {LINE_3},
                                "dimerize",
                                0,
                                "cubic",
                                "Cannot calculate the mean of an empty Vec !"}));

}  // namespace
}  // namespace karvel
