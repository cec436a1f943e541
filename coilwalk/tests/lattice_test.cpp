// coilwalk/tests/lattice_test.cpp: lattice types, neighbours, bond lengths and random walks.
#include "coilwalk/lattice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/test_panic.hpp"
#include "test_support.hpp"

namespace coilwalk {
namespace {

struct NeighbourCase {
  LatticeKind kind;
  LatticePoint p;
  std::vector<LatticePoint> expected;  // a prefix of the neighbours, or all of them
  std::size_t first;                   // index of expected[0]
};

class neighbours_test : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(neighbours_test, follow_the_table) {
  const auto& c = GetParam();
  const auto typed = with_lattice(c.kind, [&](auto l) {
    const auto a = neighbours(l, c.p);
    return std::vector<LatticePoint>(a.begin(), a.end());
  });
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(typed.at(c.first + i), c.expected[i]) << "entry " << c.first + i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, neighbours_test,
    ::testing::Values(
        // Even site: the table vectors.
        NeighbourCase{LatticeKind::tetrahedral,
                      {0, 0, 0},
                      {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}, {-1, -1, -1}},
                      0},
        // Odd sites subtract, so entry 0 leads back to the origin.
        NeighbourCase{LatticeKind::tetrahedral,
                      {-1, 1, 1},
                      {{0, 0, 0}, {-2, 2, 0}, {-2, 0, 2}, {0, 2, 2}},
                      0},
        NeighbourCase{LatticeKind::tetrahedral,
                      {-1, -1, -1},
                      {{0, -2, -2}, {-2, 0, -2}, {-2, -2, 0}, {0, 0, 0}},
                      0},
        // The parity of a wrapped sum: INT32_MAX + 1 + 0 wraps to INT32_MIN, which is even.
        NeighbourCase{LatticeKind::tetrahedral,
                      {INT32_MAX, 1, 0},
                      {{INT32_MAX - 1, 2, 1}, {INT32_MIN, 0, 1}},
                      0},
        NeighbourCase{
            LatticeKind::cubic,
            {INT32_MAX, 0, 0},
            {{INT32_MIN, 0, 0}, {INT32_MAX, 1, 0}, {INT32_MAX, 0, 1}, {INT32_MAX - 1, 0, 0}},
            0},
        NeighbourCase{LatticeKind::cubic, {0, INT32_MIN, 0}, {{0, INT32_MAX, 0}}, 4},
        NeighbourCase{LatticeKind::fcc,
                      {0, 0, 0},
                      {{1, 1, 0},
                       {1, -1, 0},
                       {1, 0, 1},
                       {1, 0, -1},
                       {-1, 1, 0},
                       {-1, -1, 0},
                       {-1, 0, 1},
                       {-1, 0, -1},
                       {0, 1, 1},
                       {0, 1, -1},
                       {0, -1, 1},
                       {0, -1, -1}},
                      0},
        // fcc and bcc add the vectors at odd sites too.
        NeighbourCase{LatticeKind::fcc, {1, 0, 0}, {{2, 1, 0}}, 0},
        NeighbourCase{LatticeKind::bcc,
                      {1, 1, 1},
                      {{2, 2, 2},
                       {0, 2, 2},
                       {2, 0, 2},
                       {2, 2, 0},
                       {2, 0, 0},
                       {0, 2, 0},
                       {0, 0, 2},
                       {0, 0, 0}},
                      0},
        NeighbourCase{LatticeKind::bcc,
                      {INT32_MIN, INT32_MIN, INT32_MIN},
                      {{INT32_MAX, INT32_MAX, INT32_MAX}},
                      7}));

// The length of v[0] as the run-time std::sqrt gives it: squares of 32-bit products, summed as
// doubles in the order x, y, z. The volatile keeps the compiler from folding the square root.
template <class L>
double runtime_bond_length(L lattice) {
  const LatticePoint q = neighbours(lattice, LatticePoint{0, 0, 0})[0];
  const double xx = static_cast<double>(detail::wrap_mul(q.x, q.x));
  const double yy = static_cast<double>(detail::wrap_mul(q.y, q.y));
  const double zz = static_cast<double>(detail::wrap_mul(q.z, q.z));
  volatile double squared = (xx + yy) + zz;
  return std::sqrt(squared);
}

TEST(lattice_test, bond_lengths) {
  struct Case {
    LatticeKind kind;
    double expected;
  };
  for (const auto& c :
       {Case{LatticeKind::tetrahedral, std::sqrt(3.0)}, Case{LatticeKind::fcc, std::sqrt(2.0)},
        Case{LatticeKind::bcc, std::sqrt(3.0)}, Case{LatticeKind::cubic, 1.0}}) {
    with_lattice(c.kind, [&](auto l) {
      EXPECT_EQ(bond_length(l), c.expected);
      // Bit for bit the value the scale of every sampled structure was computed from.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(bond_length(l)),
                std::bit_cast<std::uint64_t>(runtime_bond_length(l)));
    });
  }
}

TEST(lattice_test, with_lattice_picks_the_type_of_each_kind) {
  struct Case {
    LatticeKind kind;
    std::size_t group_size;
    const SymmetryMatrix* group;
    std::size_t vectors;
  };
  for (const auto& c : {Case{LatticeKind::tetrahedral, 24, TETRAHEDRAL_GROUP.data(), 4},
                        Case{LatticeKind::fcc, 48, OCTAHEDRAL_GROUP.data(), 12},
                        Case{LatticeKind::bcc, 48, OCTAHEDRAL_GROUP.data(), 8},
                        Case{LatticeKind::cubic, 48, OCTAHEDRAL_GROUP.data(), 6}}) {
    with_lattice(c.kind, [&](auto l) {
      using L = decltype(l);
      EXPECT_EQ(L::KIND, c.kind);
      EXPECT_EQ(L::GROUP_SIZE, c.group_size);
      EXPECT_EQ(L::GROUP.data(), c.group);
      EXPECT_EQ(neighbours(l, LatticePoint{0, 0, 0}).size(), c.vectors);
    });
  }
  EXPECT_PANIC(with_lattice(LatticeKind{9}, [](auto) { return 0; }), "unknown lattice kind 9");
}

TEST(lattice_test, reverse_steps_lead_back) {
  auto check = [](auto l) {
    using L = decltype(l);
    for (const LatticePoint start : {LatticePoint{0, 0, 0}, LatticePoint{1, 0, 0}}) {
      for (std::size_t k = 0; k < L::K; ++k) {
        EXPECT_EQ(neighbour(l, neighbour(l, start, k), L::REVERSE[k]), start);
      }
    }
  };
  check(Tetrahedral{});
  check(Fcc{});
  check(Bcc{});
  check(Cubic{});
}

// The bounding-box skip of the self-avoidance tests is sound only if no step, from a site of
// either parity, moves a coordinate by more than one or the coordinates together by more than
// STEP_L1_LENGTH, and tight only if some step moves them that far.
TEST(lattice_test, step_l1_length_is_the_longest_step) {
  auto check = [](auto l) {
    using L = decltype(l);
    SCOPED_TRACE(static_cast<int>(L::KIND));
    std::int64_t longest = 0;
    for (const LatticePoint start : {LatticePoint{0, 0, 0}, LatticePoint{1, 0, 0}}) {
      for (std::size_t k = 0; k < L::K; ++k) {
        const LatticePoint q = neighbour(l, start, k);
        const std::int64_t moves[3] = {std::abs(std::int64_t{q.x} - start.x),
                                       std::abs(std::int64_t{q.y} - start.y),
                                       std::abs(std::int64_t{q.z} - start.z)};
        EXPECT_LE(std::max({moves[0], moves[1], moves[2]}), 1) << "step " << k;
        longest = std::max(longest, moves[0] + moves[1] + moves[2]);
      }
    }
    EXPECT_EQ(longest, L::STEP_L1_LENGTH);
  };
  check(Tetrahedral{});
  check(Fcc{});
  check(Bcc{});
  check(Cubic{});
}

TEST(random_walk_test, short_lengths) {
  RngHandle rng = thread_rng();
  EXPECT_TRUE(random_walk(Cubic{}, 0, rng).empty());
  EXPECT_EQ(random_walk(Cubic{}, 1, rng), (Walk{{0, 0, 0}}));
  const Walk two = random_walk(Cubic{}, 2, rng);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(std::find(Cubic::VECTORS.begin(), Cubic::VECTORS.end(), two[1]), Cubic::VECTORS.end());
}

TEST(random_walk_test, steps_follow_the_rule_and_may_revisit) {
  RngHandle rng = thread_rng();
  bool revisited_tetrahedral = false;
  bool revisited_cubic = false;
  for (int i = 0; i < 200; ++i) {
    const Walk t = random_walk(Tetrahedral{}, 30, rng);
    const Walk c = random_walk(Cubic{}, 30, rng);
    ASSERT_EQ(t.size(), 30u);
    EXPECT_TRUE(testing::follows_step_rule<Tetrahedral>(t));
    EXPECT_TRUE(testing::follows_step_rule<Cubic>(c));
    revisited_tetrahedral = revisited_tetrahedral || !testing::distinct_points(t);
    revisited_cubic = revisited_cubic || !testing::distinct_points(c);
  }
  EXPECT_TRUE(revisited_tetrahedral);
  EXPECT_TRUE(revisited_cubic);
}

TEST(random_walk_test, steps_are_uniform) {
  // Second point of a 2-point walk over the 12 fcc vectors.
  RngHandle rng = thread_rng();
  std::vector<std::uint64_t> counts(12, 0);
  for (int i = 0; i < 24000; ++i) {
    const Walk w = random_walk(Fcc{}, 2, rng);
    ++counts[std::find(Fcc::VECTORS.begin(), Fcc::VECTORS.end(), w[1]) - Fcc::VECTORS.begin()];
  }
  EXPECT_GT(testing::uniform_p_value(counts), testing::SIGNIFICANCE);
}

TEST(random_walk_test, too_many_points_abort_before_drawing) {
  RngHandle rng = thread_rng();
  EXPECT_EQ(MAX_WALK_POINTS, 178956970u);
  EXPECT_PANIC(random_walk(Cubic{}, MAX_WALK_POINTS + 1, rng), "capacity overflow");
}

}  // namespace
}  // namespace coilwalk
