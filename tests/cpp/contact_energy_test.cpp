// contact_energy_test.cpp: the pair table of the contact-energy cost, its evaluation and aborts.
#include "contact_energy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_panic.hpp"

namespace karvel {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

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

}  // namespace
}  // namespace karvel
