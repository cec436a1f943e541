// coilwalk/tests/dimerize_test.cpp: dimerization's validity, split and uniformity.
#include "coilwalk/dimerize.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace coilwalk {
namespace {

template <class L>
void expect_valid(L lattice, std::uint32_t n, int samples) {
  for (int s = 0; s < samples; ++s) {
    const Walk w = dimerize_walk(lattice, n);
    ASSERT_EQ(w.size(), n);
    ASSERT_TRUE(testing::distinct_points(w)) << n << " points";
    ASSERT_TRUE(testing::follows_step_rule<L>(w)) << n << " points";
  }
}

TEST(dimerize_test, every_walk_is_self_avoiding_from_the_origin_on_the_lattice) {
  for (const std::uint32_t n : {0u, 1u, 2u, 3u, 50u, 51u, 52u, 100u, 101u}) {
    expect_valid(Tetrahedral{}, n, 20);
    expect_valid(Fcc{}, n, 20);
    expect_valid(Bcc{}, n, 20);
    expect_valid(Cubic{}, n, 20);
  }
  expect_valid(Tetrahedral{}, 333, 5);
  expect_valid(Cubic{}, 1000, 2);
}

TEST(dimerize_test, trivial_lengths) {
  EXPECT_TRUE(dimerize_walk(Cubic{}, 0).empty());
  EXPECT_EQ(dimerize_walk(Bcc{}, 1), (Walk{{0, 0, 0}}));
}

struct UniformCase {
  const char* name;
  LatticeKind kind;
  std::uint32_t points;
  std::uint32_t short_limit;  // below the points: the walks come from the join
};

class dimerize_uniform_test : public ::testing::TestWithParam<UniformCase> {};

TEST_P(dimerize_uniform_test, walks_are_uniform_over_the_enumeration) {
  const auto& c = GetParam();
  with_lattice(c.kind, [&](auto lattice) {
    const std::size_t walks = testing::all_walks(lattice, c.points).size();
    bool all_known = false;
    const auto counts = testing::tally(
        lattice, c.points, walks * 40,
        [&] { return detail::dimerize_walk(lattice, c.points, c.short_limit); }, all_known);
    ASSERT_TRUE(all_known);
    EXPECT_GT(testing::uniform_p_value(counts), testing::SIGNIFICANCE);
  });
}

INSTANTIATE_TEST_SUITE_P(
    cases, dimerize_uniform_test,
    ::testing::Values(
        // Drawn whole.
        UniformCase{"tetrahedral_short", LatticeKind::tetrahedral, 7, DIMERIZE_SHORT_LIMIT},
        UniformCase{"fcc_short", LatticeKind::fcc, 4, DIMERIZE_SHORT_LIMIT},
        UniformCase{"bcc_short", LatticeKind::bcc, 5, DIMERIZE_SHORT_LIMIT},
        UniformCase{"cubic_short", LatticeKind::cubic, 5, DIMERIZE_SHORT_LIMIT},
        // Joined, with the halves drawn whole: 7 = 3 + 5 - 1 (odd first half), 8 = 4 + 5 - 1
        // (even first half, the second inverted), 6 = 3 + 4 - 1, 5 = 2 + 4 - 1, 4 = 2 + 3 - 1.
        UniformCase{"tetrahedral_odd_first_half", LatticeKind::tetrahedral, 7, 5},
        UniformCase{"tetrahedral_even_first_half", LatticeKind::tetrahedral, 8, 5},
        UniformCase{"cubic_odd_first_half", LatticeKind::cubic, 6, 4},
        UniformCase{"fcc_joined", LatticeKind::fcc, 4, 3},
        // Halves that are joined walks themselves.
        UniformCase{"tetrahedral_nested", LatticeKind::tetrahedral, 8, 3},
        UniformCase{"bcc_nested", LatticeKind::bcc, 5, 3},
        UniformCase{"cubic_even_first_half_nested", LatticeKind::cubic, 5, 3},
        UniformCase{"cubic_nested", LatticeKind::cubic, 7, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(dimerize_test, long_walks_join_the_halves_at_the_first_half_s_end) {
  // 101 points: halves of 50 and 52. On the lattices without the parity rule the second half is
  // a plain translation, so its steps are the steps of a walk from the origin.
  const Walk w = dimerize_walk(Cubic{}, 101);
  ASSERT_EQ(w.size(), 101u);
  Walk second{{0, 0, 0}};
  for (std::size_t i = 50; i < 101; ++i) second.push_back(w[i] - w[49]);
  EXPECT_EQ(second.size(), 52u);
  EXPECT_TRUE(testing::distinct_points(second));
  EXPECT_TRUE(testing::follows_step_rule<Cubic>(second));
}

}  // namespace
}  // namespace coilwalk
