// correlation_test.cpp: fractional ranks and the Spearman coefficient, against tables and scipy.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <correlation/correlation.hpp>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <support/test_panic.hpp>
#include <vector>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The double two steps below 1.0: sqrt(s) * sqrt(s) overshoots s by one step.
constexpr double ALMOST_ONE = 1.0 - 0x1p-52;

using Vec = std::vector<double>;

std::vector<std::uint64_t> bits(const Vec& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

struct RanksCase {
  Vec x;
  Vec ranks;
};

void PrintTo(const RanksCase& c, std::ostream* os) { *os << testing::PrintToString(c.x); }

class fractional_ranks_test : public testing::TestWithParam<RanksCase> {};

TEST_P(fractional_ranks_test, matches_bit_for_bit) {
  const RanksCase& c = GetParam();
  EXPECT_EQ(bits(correlation::fractional_ranks(c.x)), bits(c.ranks));
}

INSTANTIATE_TEST_SUITE_P(
    cases, fractional_ranks_test,
    testing::Values(RanksCase{{}, {}}, RanksCase{{7}, {0}},
                    RanksCase{{10, 20, 20, 30}, {0, 1.5, 1.5, 3}}, RanksCase{{3, 1, 2}, {2, 0, 1}},
                    RanksCase{{5, 5, 5}, {1, 1, 1}}, RanksCase{{-0.0, 0.0}, {0.5, 0.5}},
                    RanksCase{{0.0, 1, -0.0}, {0.5, 2, 0.5}}, RanksCase{{NaN, 1}, {1, 0}},
                    RanksCase{{NaN, NaN}, {0, 1}}, RanksCase{{-NaN, NaN, -NaN}, {0, 1, 2}},
                    RanksCase{{2, NaN, 1, NaN, 2}, {1.5, 3, 0, 4, 1.5}},
                    RanksCase{{INFINITY, NaN, -INFINITY, INFINITY}, {1.5, 3, 0, 1.5}},
                    // Several groups in one vector, closed by a change of value and by the end.
                    RanksCase{{1, 2, 2, 2, 0, 3, 3, 3}, {1, 3, 3, 3, 0, 6, 6, 6}},
                    RanksCase{{0, 1, 1, 1}, {0, 2, 2, 2}},
                    RanksCase{{9, 4, 9, 4, 9, 0}, {4, 1.5, 4, 1.5, 4, 0}}));

struct SpearmanCase {
  Vec x;
  Vec y;
  double expected;   // NaN: any NaN is expected
  double tolerance;  // 0: bit for bit
};

void PrintTo(const SpearmanCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.x) << " " << testing::PrintToString(c.y);
}

class spearman_test : public testing::TestWithParam<SpearmanCase> {};

TEST_P(spearman_test, matches_expected) {
  const SpearmanCase& c = GetParam();
  const double r = correlation::spearman(c.x, c.y);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(r)) << r;
  } else if (c.tolerance == 0) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r), std::bit_cast<std::uint64_t>(c.expected))
        << r << " != " << c.expected;
  } else {
    EXPECT_NEAR(r, c.expected, c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, spearman_test,
    testing::Values(SpearmanCase{{1, 2, 3}, {1, 2, 3}, ALMOST_ONE, 0},
                    SpearmanCase{{1, 2, 3}, {3, 2, 1}, -ALMOST_ONE, 0},
                    SpearmanCase{{1, 2, 3, 4}, {10, 20, 30, 40}, ALMOST_ONE, 0},
                    SpearmanCase{{1, 2, 3, 4, 5}, {5, 6, 7, 8, 7}, 0.821, 5e-4},
                    SpearmanCase{{1}, {1}, NaN, 0}, SpearmanCase{{1, 1, 1}, {1, 2, 3}, NaN, 0},
                    SpearmanCase{{NaN, NaN}, {1, 2}, ALMOST_ONE, 0},
                    // NaN costs rank last, so they correlate with the largest RMSDs.
                    SpearmanCase{{NaN, 1, 2, NaN}, {3, 1, 2, 4}, ALMOST_ONE, 0}));

TEST(correlation_test, aborts_with_exact_messages) {
  const std::string length = "assertion failed: x.len() == y.len()";
  const std::string empty = "Cannot calculate the mean of an empty Vec !";
  EXPECT_PANIC(correlation::spearman(Vec{}, Vec{}), empty);
  EXPECT_PANIC(correlation::spearman(Vec{}, Vec{1}), length);
  EXPECT_PANIC(correlation::spearman(Vec{1}, Vec{1, 2}), length);
  EXPECT_PANIC(correlation::pearson(Vec{1, 2}, Vec{}), length);
  EXPECT_PANIC(correlation::mean(Vec{}), empty);
}

// Random vectors drawn from a few values, with NaNs of both signs and both zeros among them.
Vec random_vector(std::mt19937_64& rng, std::size_t n) {
  static const double pool[] = {-NaN, NaN, -0.0, 0.0, 1.5, -2.0, 3.25, 1e300, -INFINITY};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::uniform_real_distribution<double> real(-1, 1);
  Vec v(n);
  for (double& d : v) d = pick(rng) < 6 ? pool[pick(rng)] : real(rng);
  return v;
}

TEST(correlation_test, spearman_and_pearson_are_symmetric_bit_for_bit) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {2, 3, 10, 77, 1000, 5000}) {
    for (int rep = 0; rep < 5; ++rep) {
      const Vec x = random_vector(rng, n);
      const Vec y = random_vector(rng, n);
      const double xy = correlation::spearman(x, y);
      const double yx = correlation::spearman(y, x);
      EXPECT_FALSE(std::isnan(xy)) << n;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(xy), std::bit_cast<std::uint64_t>(yx)) << n;
      const Vec rx = correlation::fractional_ranks(x);
      const Vec ry = correlation::fractional_ranks(y);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(correlation::pearson(rx, ry)),
                std::bit_cast<std::uint64_t>(xy));
    }
  }
}

TEST(correlation_test, ranks_sum_to_triangle_and_nans_rank_last_in_input_order) {
  std::mt19937_64 rng(11);
  for (std::size_t n : {1, 2, 50, 4096, 20000}) {
    const Vec x = random_vector(rng, n);
    const Vec r = correlation::fractional_ranks(x);
    ASSERT_EQ(r.size(), n);
    double sum = 0;
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += r[i];
      numbers += !std::isnan(x[i]);
    }
    // Integer and half-integer ranks: the sum is exact at these sizes.
    EXPECT_EQ(sum, static_cast<double>(n) * static_cast<double>(n - 1) / 2) << n;
    double next_nan_rank = static_cast<double>(numbers);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) {
        EXPECT_EQ(r[i], next_nan_rank) << "n " << n << " index " << i;
        next_nan_rank += 1;
      } else {
        EXPECT_LT(r[i], static_cast<double>(numbers)) << "n " << n << " index " << i;
      }
    }
  }
}

// Tie-heavy random vectors with scipy.stats.spearmanr's values, from make_spearman_fixture.py.
struct FixtureCase {
  Vec x;
  Vec y;
  double rho;
};

const FixtureCase SPEARMAN_FIXTURE[] = {
#include "spearman_fixture.inc"
};

TEST(correlation_test, agrees_with_scipy_spearmanr) {
  for (const FixtureCase& c : SPEARMAN_FIXTURE) {
    EXPECT_NEAR(correlation::spearman(c.x, c.y), c.rho, 1e-12) << "length " << c.x.size();
  }
}

}  // namespace
