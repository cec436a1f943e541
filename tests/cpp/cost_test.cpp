// cost_test.cpp: a cost goes to the evaluation of its own kind, the Python one through its
// function pointer.
#include "cost.hpp"

#include <gtest/gtest.h>

#include <cstddef>

#include "fake_cost.hpp"

namespace karvel {
namespace {

const Structure CORNER = {{0, 0, 0}, {3.8, 0, 0}, {3.8, 3.8, 0}};

TEST(cost_test, each_kind_scores_by_its_own_evaluation) {
  testing::FakeCost fake{
      [](std::size_t, const Structure& s) { return 100.0 + static_cast<double>(s.size()); }};
  const Cost python = testing::fake_cost(fake, "NLY");
  const Cost lua = build_lua_cost("f", "function f(seq, xyz) return 10 * #xyz + #seq end", "NL");
  const Cost energies = build_contact_energy_cost({{U'A', {{U'A', -1.0}}}}, "AAA", 1, 5.0);

  EXPECT_EQ(evaluate_cost(python, CORNER), 103.0);
  EXPECT_EQ(evaluate_cost(lua, CORNER), 32.0);
  EXPECT_EQ(evaluate_cost(energies, CORNER), -2.0);
  // The Python kind's function gets the cost itself: its sequence and its callable.
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seqs[0], "NLY");
  EXPECT_EQ(fake.seen[0].size(), 3u);
  EXPECT_EQ(fake.seen[0][2].y, 3.8);
}

}  // namespace
}  // namespace karvel
