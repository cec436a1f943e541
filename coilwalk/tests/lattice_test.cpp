// coilwalk/tests/lattice_test.cpp: lattice values, neighbours, bond lengths and random walks.
#include "coilwalk/lattice.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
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

TEST_P(neighbours_test, runtime_and_typed_lattices_agree_with_the_table) {
  const auto& c = GetParam();
  const auto runtime = neighbours(build_lattice(c.kind), c.p);
  const auto typed = with_lattice(c.kind, [&](auto l) {
    const auto a = neighbours(l, c.p);
    return std::vector<LatticePoint>(a.begin(), a.end());
  });
  EXPECT_EQ(runtime, typed);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(runtime.at(c.first + i), c.expected[i]) << "entry " << c.first + i;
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

TEST(lattice_test, build_lattice_copies_group_and_vectors_in_order) {
  struct Case {
    LatticeKind kind;
    std::uint32_t group_size;
    const SymmetryMatrix* group;
    std::uint32_t vectors;
  };
  for (const auto& c : {Case{LatticeKind::tetrahedral, 24, TETRAHEDRAL_GROUP.data(), 4},
                        Case{LatticeKind::fcc, 48, OCTAHEDRAL_GROUP.data(), 12},
                        Case{LatticeKind::bcc, 48, OCTAHEDRAL_GROUP.data(), 8},
                        Case{LatticeKind::cubic, 48, OCTAHEDRAL_GROUP.data(), 6}}) {
    const Lattice l = build_lattice(c.kind);
    EXPECT_EQ(l.kind, c.kind);
    ASSERT_EQ(l.group_size, c.group_size);
    EXPECT_EQ(l.vector_count, c.vectors);
    for (std::uint32_t i = 0; i < c.group_size; ++i) EXPECT_EQ(l.group[i], c.group[i]);
    EXPECT_EQ(neighbours(l, LatticePoint{0, 0, 0}).size(), c.vectors);
  }
}

TEST(lattice_test, bond_lengths) {
  EXPECT_EQ(bond_length(build_lattice(LatticeKind::tetrahedral)), std::sqrt(3.0));
  EXPECT_EQ(bond_length(build_lattice(LatticeKind::fcc)), std::sqrt(2.0));
  EXPECT_EQ(bond_length(build_lattice(LatticeKind::bcc)), std::sqrt(3.0));
  EXPECT_EQ(bond_length(build_lattice(LatticeKind::cubic)), 1.0);
}

TEST(lattice_test, with_lattice_picks_the_type_of_each_kind) {
  for (auto kind :
       {LatticeKind::tetrahedral, LatticeKind::fcc, LatticeKind::bcc, LatticeKind::cubic}) {
    EXPECT_EQ(with_lattice(kind, [](auto l) { return decltype(l)::KIND; }), kind);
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
