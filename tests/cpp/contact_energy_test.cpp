// contact_energy_test.cpp: the pair table of the contact-energy cost, its evaluation and aborts.
#include "contact_energy.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/test_panic.hpp"

namespace karvel {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double MAX = std::numeric_limits<double>::max();
constexpr double TINY = std::numeric_limits<double>::denorm_min();

// Every pair of A, B and C has its own energy, and [a][b] differs from [b][a], so that a table
// built in another order or from the reversed pair shows.
const ContactEnergyMap ABC = {
    {U'A', {{U'A', 1}, {U'B', 2}, {U'C', 3}}},
    {U'B', {{U'A', 4}, {U'B', 5}, {U'C', 6}}},
    {U'C', {{U'A', 7}, {U'B', 8}, {U'C', 9}}},
};

struct TableCase {
  const char* label;
  std::string seq;
  std::uint32_t kmin;
  std::vector<double> energies;
};

std::ostream& operator<<(std::ostream& out, const TableCase& c) { return out << c.label; }

class pair_table_test : public ::testing::TestWithParam<TableCase> {};

TEST_P(pair_table_test, holds_each_pair_in_pair_order) {
  const TableCase& c = GetParam();
  const ContactEnergyCost cost = build_contact_energy_cost(ABC, c.seq, c.kmin, 7.8);
  EXPECT_EQ(cost.energies, c.energies);
  EXPECT_EQ(cost.kmin, c.kmin);
  EXPECT_EQ(cost.dmax, 7.8);
}

INSTANTIATE_TEST_SUITE_P(
    cases, pair_table_test,
    ::testing::Values(
        TableCase{"kmin 1", "ABC", 1, {2, 3, 6}}, TableCase{"kmin 2", "ABC", 2, {3}},
        TableCase{"kmin 0 pairs each residue with itself", "ABC", 0, {1, 2, 3, 5, 6, 9}},
        TableCase{"the earlier residue's letter is the outer key", "CBA", 1, {8, 7, 4}},
        TableCase{"kmin as long as the sequence", "ABC", 3, {}},
        TableCase{"kmin past the sequence", "ABC", 4000000000u, {}},
        TableCase{"empty sequence", "", 0, {}}));

struct AbortCase {
  const char* label;
  ContactEnergyMap map;
  std::string seq;
  std::uint32_t kmin;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const AbortCase& c) { return out << c.label; }

class pair_table_abort_test : public ::testing::TestWithParam<AbortCase> {};

TEST_P(pair_table_abort_test, names_the_first_missing_energy) {
  const AbortCase& c = GetParam();
  EXPECT_PANIC(build_contact_energy_cost(c.map, c.seq, c.kmin, 7.8), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    cases, pair_table_abort_test,
    ::testing::Values(AbortCase{"the reverse entry does not serve",
                                {{U'B', {{U'A', -1}}}},
                                "AB",
                                1,
                                "Contact energies for amino acid A could not be found !"},
                      AbortCase{"no energy for the later letter",
                                {{U'A', {{U'A', -1}}}},
                                "AB",
                                1,
                                "Contact energy for amino acid's pair A-B could not be found !"},
                      AbortCase{"the first pair in pair order decides",
                                {{U'A', {{U'A', -1}}}, {U'B', {}}},
                                "ABA",
                                1,
                                "Contact energy for amino acid's pair A-B could not be found !"},
                      AbortCase{"a letter of two bytes, checked before any lookup",
                                {},
                                "A\u00e9",
                                1,
                                "Contact energies need a sequence of ASCII letters !"},
                      AbortCase{"a letter of two bytes in no pair",
                                {},
                                "A\u00e9",
                                5,
                                "Contact energies need a sequence of ASCII letters !"}));

TEST(pair_table_test, letters_in_no_pair_are_never_looked_up) {
  const ContactEnergyMap map = {{U'A', {{U'B', 0.5}}}};
  EXPECT_EQ(build_contact_energy_cost(map, "AXB", 2, 7.8).energies, std::vector<double>{0.5});
  EXPECT_TRUE(build_contact_energy_cost({}, "ABC", 3, 7.8).energies.empty());
}

// The points (0, 0, 0), (3.8, 0, 0), (3.8, 3.8, 0): a cubic walk scaled by 3.8, its pairs 3.8,
// about 5.374 and 3.8 apart.
const Structure CORNER = {{0, 0, 0}, {3.8, 0, 0}, {3.8, 3.8, 0}};

// One energy for every pair of A.
const ContactEnergyMap MINUS_ONE = {{U'A', {{U'A', -1.0}}}};

struct EnergyCase {
  const char* label;
  const ContactEnergyMap* map;
  std::string seq;
  std::uint32_t kmin;
  double dmax;
  Structure structure;
  double expected;
};

std::ostream& operator<<(std::ostream& out, const EnergyCase& c) { return out << c.label; }

class contact_energy_test : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(contact_energy_test, sums_the_pairs_within_dmax) {
  const EnergyCase& c = GetParam();
  const ContactEnergyCost cost = build_contact_energy_cost(*c.map, c.seq, c.kmin, c.dmax);
  EXPECT_EQ(evaluate_contact_energy(cost, c.structure), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, contact_energy_test,
    ::testing::Values(
        EnergyCase{"every pair within dmax", &MINUS_ONE, "AAA", 1, 7.8, CORNER, -3.0},
        EnergyCase{"the diagonal beyond dmax", &MINUS_ONE, "AAA", 1, 5.0, CORNER, -2.0},
        EnergyCase{"a distance equal to dmax counts", &MINUS_ONE, "AAA", 1, 3.8, CORNER, -2.0},
        EnergyCase{"kmin 2 leaves the diagonal", &MINUS_ONE, "AAA", 2, 7.8, CORNER, -1.0},
        EnergyCase{"kmin 0 counts each residue with itself", &MINUS_ONE, "AAA", 0, 0.0, CORNER,
                   -3.0},
        EnergyCase{"each pair its own entry", &ABC, "ABC", 1, 5.0, CORNER, 2.0 + 6.0},
        EnergyCase{"each pair its own entry, all counted", &ABC, "ABC", 1, 7.8, CORNER,
                   2.0 + 3.0 + 6.0},
        EnergyCase{"a NaN dmax counts nothing", &MINUS_ONE, "AAA", 1, NaN, CORNER, 0.0},
        EnergyCase{"a NaN distance does not count", &MINUS_ONE, "AAA", 1, 7.8,
                   Structure{{0, 0, 0}, {NaN, 0, 0}, {3.8, 3.8, 0}}, -1.0},
        EnergyCase{"no points", &MINUS_ONE, "AAA", 1, 7.8, Structure{}, 0.0}));

TEST(contact_energy_test, the_sum_starts_from_positive_zero) {
  const ContactEnergyMap map = {{U'A', {{U'A', -0.0}}}};
  const ContactEnergyCost cost = build_contact_energy_cost(map, "AAA", 1, 7.8);
  EXPECT_FALSE(std::signbit(evaluate_contact_energy(cost, CORNER)));
}

TEST(contact_energy_test, a_counted_pair_past_the_table_aborts) {
  // A table for two letters has one pair; a structure of three points has three.
  const ContactEnergyCost cost = build_contact_energy_cost(ABC, "AB", 1, 7.8);
  EXPECT_PANIC(evaluate_contact_energy(cost, CORNER),
               "index out of bounds: the len is 1 but the index is 1");
  // Pairs that do not count are passed over, but they still take their index.
  const ContactEnergyCost near = build_contact_energy_cost(ABC, "AB", 1, 4.0);
  EXPECT_PANIC(evaluate_contact_energy(near, CORNER),
               "index out of bounds: the len is 1 but the index is 2");
}

// Whether a pair whose squared distance is s counts, as the distance itself decides.
bool within(double dmax, double s) { return dmax >= std::sqrt(s); }

double up(double x, int steps = 1) {
  for (int i = 0; i < steps; ++i) x = std::nextafter(x, INF);
  return x;
}

double down(double x, int steps = 1) {
  for (int i = 0; i < steps; ++i) x = std::nextafter(x, -INF);
  return x;
}

// dmax values of every kind: NaN, infinite, negative, zero of both signs, subnormal, where the
// square underflows or overflows, common ones, and random ones of every binade, each with its
// neighbours.
std::vector<double> probe_dmaxes() {
  std::vector<double> centres = {NaN,
                                 -INF,
                                 -1.0,
                                 -TINY,
                                 0.0,
                                 TINY,
                                 1e-200,
                                 std::sqrt(TINY),
                                 1e-160,
                                 std::sqrt(std::numeric_limits<double>::min()),
                                 1.0,
                                 2.0,
                                 3.8,
                                 7.8,
                                 3.8 * std::sqrt(2.0),
                                 1e154,
                                 std::sqrt(MAX),
                                 MAX,
                                 INF};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  for (int i = 0; i < 2000; ++i) centres.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  std::vector<double> dmaxes;
  for (const double d : centres) {
    for (int step = -2; step <= 2; ++step)
      dmaxes.push_back(step < 0 ? down(d, -step) : up(d, step));
  }
  dmaxes.push_back(-0.0);
  return dmaxes;
}

TEST(max_counted_square_test, agrees_with_the_root_on_both_sides_of_the_bound) {
  for (const double dmax : probe_dmaxes()) {
    const double bound = max_counted_square(dmax);
    std::vector<double> squares = {0.0, TINY, 1.0, MAX, INF, NaN};
    for (const double centre : {bound, dmax * dmax}) {
      if (!(centre >= 0.0)) continue;
      for (int step = 1; step <= 3; ++step) {
        squares.push_back(down(centre, step));
        squares.push_back(up(centre, step));
      }
      squares.push_back(centre);
    }
    for (const double s : squares) {
      // Squared distances are never negative (not even -0.0: squares are +0 or more).
      if (s < 0.0) continue;
      EXPECT_EQ(s <= bound, within(dmax, s)) << "dmax " << dmax << ", squared distance " << s;
    }
  }
}

using detail::ContactKernel;

// The evaluation as the distance defines it: a root per pair and each counted energy added as its
// pair comes; or the index of the first counted pair past the table, where the call aborts.
struct ByTheRoot {
  double sum = 0.0;
  std::optional<std::uint64_t> abort_index;
};

ByTheRoot by_the_root(const ContactEnergyCost& cost, const Structure& s) {
  ByTheRoot result;
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i + cost.kmin < s.size(); ++i) {
    for (std::uint64_t j = i + cost.kmin; j < s.size(); ++j, ++k) {
      const double dx = s[i].x - s[j].x;
      const double dy = s[i].y - s[j].y;
      const double dz = s[i].z - s[j].z;
      if (cost.dmax >= std::sqrt((dx * dx + dy * dy) + dz * dz)) {
        if (k >= cost.energies.size()) return {0.0, k};
        result.sum = result.sum + cost.energies[k];
      }
    }
  }
  return result;
}

ContactEnergyCost cost_of(std::vector<double> energies, std::uint32_t kmin, double dmax) {
  return ContactEnergyCost{dmax, std::move(energies), kmin, max_counted_square(dmax)};
}

// Energies whose sum depends on the order of the additions: magnitudes from 1e-20 to 1e20.
std::vector<double> scattered_energies(std::mt19937_64& rng, std::size_t count) {
  std::uniform_real_distribution<double> magnitude(-20.0, 20.0);
  std::vector<double> energies(count);
  for (std::size_t k = 0; k < count; ++k) {
    energies[k] = (rng() % 2 == 0 ? 1.0 : -1.0) * std::pow(10.0, magnitude(rng));
  }
  return energies;
}

std::size_t pairs_of(std::size_t n, std::uint32_t kmin) {
  return n > kmin ? (n - kmin) * (n - kmin + 1) / 2 : 0;
}

// Every instance of the evaluation this CPU runs gives the bits that the root gives (any NaN for a
// NaN), or aborts at the same pair.
void expect_as_by_the_root(const ContactEnergyCost& cost, const Structure& s) {
  const ByTheRoot want = by_the_root(cost, s);
  for (const ContactKernel kernel :
       {ContactKernel::scalar, ContactKernel::avx2, ContactKernel::best}) {
    if (!detail::contact_kernel_supported(kernel)) continue;
    const auto evaluate = [&] { return detail::evaluate_contact_energy_with(kernel, cost, s); };
    SCOPED_TRACE(testing::Message() << "instance " << static_cast<int>(kernel) << ", " << s.size()
                                    << " points, kmin " << cost.kmin << ", dmax " << cost.dmax);
    if (want.abort_index) {
      EXPECT_PANIC(evaluate(), "index out of bounds: the len is " +
                                   std::to_string(cost.energies.size()) + " but the index is " +
                                   std::to_string(*want.abort_index));
    } else if (std::isnan(want.sum)) {
      EXPECT_TRUE(std::isnan(evaluate()));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(evaluate()), std::bit_cast<std::uint64_t>(want.sum));
    }
  }
}

// Points in a box of side `side`, so that about as many pairs count at 7.8 as on a lattice.
Structure cloud(std::mt19937_64& rng, std::size_t n, double side) {
  std::uniform_real_distribution<double> coordinate(0.0, side);
  Structure s(n);
  for (Point& p : s) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
  return s;
}

TEST(contact_energy_instances_test, random_clouds_of_every_length_and_kmin) {
  // Lengths on both sides of the four pairs done at once, of a row's segment of 128 pairs, and of
  // the largest structure whose coordinates fit on the stack.
  std::mt19937_64 rng(5);
  for (const std::size_t n :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 20, 33, 64, 131, 133, 511, 512, 513}) {
    for (const std::uint32_t kmin : {0u, 1u, 2u, 5u}) {
      const Structure s = cloud(rng, n, 2.0 * std::cbrt(static_cast<double>(n) + 1.0) * 3.8);
      expect_as_by_the_root(cost_of(scattered_energies(rng, pairs_of(n, kmin)), kmin, 7.8), s);
    }
  }
}

TEST(contact_energy_instances_test, more_counted_pairs_than_wait_at_once) {
  // 600 points in a ball where every pair counts: the counted energies are added many times over
  // before the end, and the structure is past the length the vector instance keeps on the stack.
  std::mt19937_64 rng(6);
  for (const std::size_t n : {300, 600}) {
    const Structure s = cloud(rng, n, 4.0);
    for (const double dmax : {7.8, 4.0}) {
      expect_as_by_the_root(cost_of(scattered_energies(rng, pairs_of(n, 1)), 1, dmax), s);
    }
  }
}

TEST(contact_energy_instances_test, dmax_on_each_distance_and_just_below) {
  std::mt19937_64 rng(7);
  for (int rep = 0; rep < 20; ++rep) {
    const Structure s = cloud(rng, 9, 12.0);
    const std::vector<double> energies = scattered_energies(rng, pairs_of(9, 1));
    for (std::size_t j = 1; j < s.size(); ++j) {
      const double dx = s[0].x - s[j].x;
      const double dy = s[0].y - s[j].y;
      const double dz = s[0].z - s[j].z;
      const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
      for (const double dmax : {d, down(d), up(d)}) {
        expect_as_by_the_root(cost_of(energies, 1, dmax), s);
      }
    }
  }
}

TEST(contact_energy_instances_test, squared_distance_at_the_bound_and_one_past) {
  // A pair whose squared distance x * x is exactly the bound of dmax, and one whose square is the
  // double after it, for dmax of every binade where the square neither underflows nor overflows.
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-500, 500);
  int at = 0;
  int past = 0;
  for (int rep = 0; rep < 3000; ++rep) {
    const double dmax = std::ldexp(mantissa(rng), exponent(rng));
    const double bound = max_counted_square(dmax);
    for (double x = down(std::sqrt(bound), 2); x <= up(std::sqrt(bound), 2); x = up(x)) {
      const double square = x * x;
      if (square != bound && square != up(bound)) continue;
      (square == bound ? at : past) += 1;
      const Structure s = {{0.0, 0.0, 0.0}, {x, 0.0, 0.0}, {-x, 0.0, 0.0}, {0.0, 0.0, x}};
      expect_as_by_the_root(cost_of({1.0, 2.0, 4.0, 8.0, 16.0, 32.0}, 1, dmax), s);
    }
  }
  // Enough of both kinds to mean something.
  EXPECT_GT(at, 1000);
  EXPECT_GT(past, 500);
}

TEST(contact_energy_instances_test, special_dmax_and_coordinates) {
  // Coincident points, NaN and infinite coordinates of both signs, squares that overflow to +inf
  // or come near the largest double, squares that underflow to 0, and -0.0; NaN and infinite
  // energies that must stay out of the sum unless their pair counts.
  const std::vector<Structure> structures = {
      {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {{0, 0, 0}, {NaN, 0, 0}, {1, 1, 1}, {0, NaN, 0}, {0, 0, 0}},
      {{0, 0, 0}, {INF, 0, 0}, {-INF, 0, 0}, {INF, INF, 0}, {0, 0, -INF}, {0, 0, 0}},
      {{0, 0, 0}, {1e200, 0, 0}, {0, -1e200, 0}, {1e154, 0, 0}, {1e154, 1e154, 1e154}},
      {{0, 0, 0}, {1e-170, 0, 0}, {TINY, TINY, TINY}, {-0.0, -0.0, -0.0}, {3e-162, 0, 0}},
  };
  const std::vector<double> dmaxes = {NaN,    -INF,   -1.0, -0.0,  0.0,   TINY, 1e-170,
                                      1e-161, 3e-162, 7.8,  1e154, 1e200, MAX,  INF};
  for (const Structure& s : structures) {
    for (const std::uint32_t kmin : {0u, 1u}) {
      std::vector<double> energies(pairs_of(s.size(), kmin));
      for (std::size_t k = 0; k < energies.size(); ++k) {
        energies[k] = k % 5 == 3 ? NaN : k % 5 == 4 ? -INF : std::ldexp(1.0, static_cast<int>(k));
      }
      for (const double dmax : dmaxes) expect_as_by_the_root(cost_of(energies, kmin, dmax), s);
    }
  }
}

TEST(contact_energy_instances_test, pairs_past_the_table) {
  // A table for a sequence shorter than the structure: it ends within a row or at a row's end,
  // and the first counted pair past it lies in that row, in a later one, or nowhere.
  std::mt19937_64 rng(9);
  const Structure line = {{0, 0, 0},    {3.8, 0, 0}, {7.6, 0, 0}, {11.4, 0, 0},
                          {15.2, 0, 0}, {100, 0, 0}, {200, 0, 0}};
  for (std::size_t letters = 0; letters <= line.size(); ++letters) {
    for (const double dmax : {4.0, 8.0, 50.0, 1000.0}) {
      for (const std::uint32_t kmin : {0u, 1u, 2u}) {
        expect_as_by_the_root(cost_of(scattered_energies(rng, pairs_of(letters, kmin)), kmin, dmax),
                              line);
      }
    }
  }
}

}  // namespace
}  // namespace karvel
