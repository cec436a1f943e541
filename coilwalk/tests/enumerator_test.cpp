// coilwalk/tests/enumerator_test.cpp: the walk enumerator's counts, order and exhaustion.
#include "coilwalk/enumerator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "test_support.hpp"

namespace coilwalk {
namespace {

// Self-avoiding walks of 0 ... 8 steps from the origin, published in the OEIS: cubic A001412,
// diamond A001394, fcc A001336, bcc A001666 (tests/data/saw_counts.json).
constexpr std::array<std::uint64_t, 9> CUBIC{1, 6, 30, 150, 726, 3534, 16926, 81390, 387966};
constexpr std::array<std::uint64_t, 9> DIAMOND{1, 4, 12, 36, 108, 324, 948, 2796, 8196};
constexpr std::array<std::uint64_t, 9> FCC{1,      12,      132,      1404,     14700,
                                           152532, 1573716, 16172148, 165697044};
constexpr std::array<std::uint64_t, 9> BCC{1, 8, 56, 392, 2648, 17960, 120056, 804824, 5351720};

template <class L>
std::uint64_t count_walks(L lattice, std::uint32_t n) {
  WalkEnumerator<L> e(lattice, n);
  std::uint64_t count = 0;
  while (next_walk(e) != nullptr) ++count;
  return count;
}

template <class L>
void expect_counts(L lattice, const std::array<std::uint64_t, 9>& published, std::uint32_t up_to) {
  for (std::uint32_t n = 1; n <= up_to; ++n) {
    EXPECT_EQ(count_walks(lattice, n), published[n - 1]) << n << " points";
  }
}

TEST(walk_enumerator_test, counts_match_the_published_ones) {
  expect_counts(Tetrahedral{}, DIAMOND, 9);
  expect_counts(Bcc{}, BCC, 9);
  expect_counts(Cubic{}, CUBIC, 9);
  expect_counts(Fcc{}, FCC, 8);
}

TEST(walk_enumerator_test, fcc_count_of_nine_points) {
  // 165697044 walks, a few seconds: on its own so that it runs beside the others.
  EXPECT_EQ(count_walks(Fcc{}, 9), FCC[8]);
}

// Every walk of n points is distinct, self-avoiding, on the lattice, and the walks come out in
// descending lexicographic order of their step indices.
template <class L>
void expect_sound_walks(L lattice, std::uint32_t n) {
  WalkEnumerator<L> e(lattice, n);
  std::set<testing::WalkKey> seen;
  std::vector<std::size_t> previous_steps;
  while (const Walk* w = next_walk(e)) {
    ASSERT_EQ(w->size(), n);
    EXPECT_TRUE(testing::distinct_points(*w));
    EXPECT_TRUE(testing::follows_step_rule<L>(*w));
    EXPECT_TRUE(seen.insert(testing::walk_key(*w)).second);
    std::vector<std::size_t> steps;
    for (std::size_t i = 1; i < n; ++i) {
      const auto options = neighbours(lattice, (*w)[i - 1]);
      steps.push_back(std::find(options.begin(), options.end(), (*w)[i]) - options.begin());
    }
    if (!previous_steps.empty()) {
      EXPECT_GT(previous_steps, steps);
    }
    previous_steps = steps;
  }
}

TEST(walk_enumerator_test, walks_are_distinct_self_avoiding_and_ordered) {
  expect_sound_walks(Tetrahedral{}, 8);
  expect_sound_walks(Fcc{}, 4);
  expect_sound_walks(Bcc{}, 5);
  expect_sound_walks(Cubic{}, 6);
}

TEST(walk_enumerator_test, first_cubic_walks_of_three_points) {
  WalkEnumerator e(Cubic{}, 3);
  const std::vector<std::array<LatticePoint, 2>> expected{
      {{{0, 0, -1}, {0, 0, -2}}}, {{{0, 0, -1}, {0, -1, -1}}}, {{{0, 0, -1}, {-1, 0, -1}}},
      {{{0, 0, -1}, {0, 1, -1}}}, {{{0, 0, -1}, {1, 0, -1}}},  {{{0, -1, 0}, {0, -1, -1}}}};
  for (const auto& tail : expected) {
    const Walk* w = next_walk(e);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(*w, (Walk{{0, 0, 0}, tail[0], tail[1]}));
  }
}

TEST(walk_enumerator_test, two_points_in_reverse_table_order) {
  WalkEnumerator e(Tetrahedral{}, 2);
  for (const LatticePoint second : {LatticePoint{-1, -1, -1}, LatticePoint{1, 1, -1},
                                    LatticePoint{1, -1, 1}, LatticePoint{-1, 1, 1}}) {
    const Walk* w = next_walk(e);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(*w, (Walk{{0, 0, 0}, second}));
  }
  EXPECT_EQ(next_walk(e), nullptr);
}

TEST(walk_enumerator_test, exhaustion_is_final) {
  WalkEnumerator one(Fcc{}, 1);
  const Walk* w = next_walk(one);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w, (Walk{{0, 0, 0}}));
  EXPECT_EQ(next_walk(one), nullptr);
  EXPECT_TRUE(one.done);
  EXPECT_EQ(next_walk(one), nullptr);

  WalkEnumerator four(Cubic{}, 4);
  while (next_walk(four) != nullptr) {
  }
  EXPECT_TRUE(four.done);
  EXPECT_TRUE(four.stack.empty());
  EXPECT_EQ(next_walk(four), nullptr);
  EXPECT_EQ(next_walk(four), nullptr);
}

TEST(walk_enumerator_test, zero_points_yield_nothing) {
  WalkEnumerator e(Bcc{}, 0);
  EXPECT_EQ(next_walk(e), nullptr);
  EXPECT_EQ(next_walk(e), nullptr);
}

TEST(walk_enumerator_test, keeps_the_last_walk_until_the_next_call) {
  // The Backtrack of the yielded walk's last point stays on top of the stack.
  WalkEnumerator e(Cubic{}, 3);
  const Walk* w = next_walk(e);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), 3u);
  ASSERT_FALSE(e.stack.empty());
  EXPECT_TRUE(std::holds_alternative<Backtrack>(e.stack.back()));
}

}  // namespace
}  // namespace coilwalk
