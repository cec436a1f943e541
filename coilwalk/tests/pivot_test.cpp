// coilwalk/tests/pivot_test.cpp: the pivot chain's construction, moves, tests and sampling.
#include "coilwalk/pivot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "../src/packed_sides.hpp"
#include "coilwalk/dimerize.hpp"
#include "support/interrupt.hpp"
#include "support/test_panic.hpp"
#include "test_support.hpp"

namespace coilwalk {
namespace {

template <class L>
auto chain_of(L lattice, std::uint32_t length, std::uint32_t thermalization,
              std::uint32_t autocorrelation) {
  return new_pivot_chain(lattice, length, thread_rng(), thermalization, autocorrelation);
}

TEST(pivot_chain_test, starting_walks) {
  auto t = chain_of(Tetrahedral{}, 5, 0, 10);
  EXPECT_EQ(t.walk, (Walk{{0, 0, 0}, {1, -1, 1}, {2, -2, 0}, {3, -3, 1}, {4, -4, 0}}));
  EXPECT_EQ(chain_of(Fcc{}, 3, 0, 10).walk, (Walk{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}));
  EXPECT_EQ(chain_of(Bcc{}, 3, 0, 10).walk, (Walk{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}));
  // Without thermalization every sample is the starting walk.
  auto c = chain_of(Cubic{}, 4, 0, 10);
  EXPECT_TRUE(std::isnan(c.success_ratio));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(next_sample(c), (Walk{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
  }
}

TEST(pivot_chain_test, zero_and_one_point) {
  auto empty = chain_of(Cubic{}, 0, 100, 10);
  EXPECT_TRUE(std::isnan(empty.success_ratio));
  EXPECT_EQ(attempts_per_sample(empty), 0u);
  EXPECT_TRUE(next_sample(empty).empty());

  auto one = chain_of(Tetrahedral{}, 1, 0, 10);
  EXPECT_TRUE(std::isnan(one.success_ratio));
  EXPECT_EQ(next_sample(one), (Walk{{0, 0, 0}}));

  RngHandle rng = thread_rng();
  const auto handles = rng.use_count();
  EXPECT_PANIC(new_pivot_chain(Cubic{}, 1, rng, 1, 10), "cannot sample empty range");
  EXPECT_EQ(rng.use_count(), handles);  // the partly built chain let its handle go
}

TEST(pivot_chain_test, two_points_never_fail) {
  // The moved point cannot land on the origin, so the ratio is infinite; then each sample makes
  // autocorrelation_factor attempts, and none when that is 0.
  auto c = chain_of(Fcc{}, 2, 50, 7);
  EXPECT_EQ(c.success_ratio, std::numeric_limits<double>::infinity());
  EXPECT_EQ(attempts_per_sample(c), 7u);
  EXPECT_EQ(next_sample(c).size(), 2u);
  auto still = chain_of(Cubic{}, 2, 50, 0);
  EXPECT_EQ(attempts_per_sample(still), 0u);
}

TEST(pivot_chain_test, attempts_per_sample_truncates_and_clamps) {
  auto c = chain_of(Cubic{}, 3, 0, 10);
  struct Case {
    std::uint32_t factor;
    double ratio;
    std::uint32_t attempts;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& k :
       {Case{10, 0.25, 2}, Case{10, 1.0 / 3.0, 3}, Case{10, 0.0, 0}, Case{10, -2.0, 0},
        Case{10, std::nan(""), 0}, Case{0, inf, 0}, Case{4000000000u, 2.0, 4294967295u},
        Case{10, 1e300, 4294967295u}, Case{10, inf, 10}, Case{10, -inf, 0}}) {
    c.autocorrelation_factor = k.factor;
    c.success_ratio = k.ratio;
    EXPECT_EQ(attempts_per_sample(c), k.attempts) << k.factor << " x " << k.ratio;
  }
}

TEST(pivot_chain_test, thermalization_count_wraps) {
  // 65536 * 65536 is 0 modulo 2^32: no thermalization at all.
  auto c = chain_of(Cubic{}, 65536, 65536, 10);
  EXPECT_TRUE(std::isnan(c.success_ratio));
  ASSERT_EQ(c.walk.size(), 65536u);
  for (std::int32_t i = 0; i < 65536; ++i) ASSERT_EQ(c.walk[i], (LatticePoint{i, 0, 0}));
  EXPECT_EQ(next_sample(c).back(), (LatticePoint{65535, 0, 0}));
}

TEST(pivot_chain_test, autocorrelation_zero_keeps_the_thermalized_walk) {
  auto c = chain_of(Cubic{}, 30, 20, 0);
  ASSERT_TRUE(std::isfinite(c.success_ratio));
  const Walk thermalized = c.walk;
  EXPECT_TRUE(testing::distinct_points(thermalized));
  EXPECT_NE(thermalized.back(), (LatticePoint{29, 0, 0}));
  EXPECT_EQ(next_sample(c), thermalized);
  EXPECT_EQ(next_sample(c), thermalized);
}

TEST(pivot_chain_test, holds_one_generator_handle) {
  RngHandle rng = thread_rng();
  const auto handles = rng.use_count();
  {
    auto c = new_pivot_chain(Bcc{}, 10, rng, 1, 1);
    EXPECT_EQ(rng.use_count(), handles + 1);
  }
  EXPECT_EQ(rng.use_count(), handles);
}

TEST(pivot_chain_test, too_long_aborts_before_building) {
  EXPECT_PANIC(chain_of(Cubic{}, MAX_WALK_POINTS + 1, 1, 1), "capacity overflow");
}

// The move as plainly as it can be said: every point after the pivot moved by m about it, the
// whole moved walk tested with an ordered set, then kept or dropped.
bool reference_move(Walk& walk, std::size_t k, const SymmetryMatrix& m) {
  Walk moved = walk;
  for (std::size_t i = k + 1; i < walk.size(); ++i)
    moved[i] = walk[k] + apply(m, walk[i] - walk[k]);
  if (!testing::distinct_points(moved)) return false;
  walk = moved;
  return true;
}

// Every self-avoidance test, the length's own choice first.
constexpr detail::SidesTest SIDES_TESTS[] = {detail::SidesTest::automatic,
                                             detail::SidesTest::hashed, detail::SidesTest::packed};

// Every pivot index and element on one walk, with every test: the verdict and the walk are the
// reference's, and a rejected move leaves the walk bit for bit as it was.
template <class L>
void expect_exact_verdicts(L lattice, const Walk& start) {
  auto chain = chain_of(lattice, static_cast<std::uint32_t>(start.size()), 0, 0);
  std::size_t rejected = 0;
  for (std::size_t k = 0; k + 1 < start.size(); ++k) {
    for (std::size_t g = 0; g < L::GROUP_SIZE; ++g) {
      Walk expected = start;
      const bool kept = reference_move(expected, k, L::GROUP[g]);
      for (const auto test : SIDES_TESTS) {
        chain.walk = start;
        ASSERT_EQ(detail::pivot_move(chain, k, L::GROUP[g], test), kept)
            << "k " << k << " g " << g << " test " << static_cast<int>(test);
        ASSERT_EQ(
            std::memcmp(chain.walk.data(), expected.data(), start.size() * sizeof(LatticePoint)), 0)
            << "k " << k << " g " << g << " test " << static_cast<int>(test);
      }
      rejected += !kept;
    }
  }
  EXPECT_GT(rejected, 0u);
}

// A cubic walk filling an a x b x c box row by row, boustrophedon: compact, so pivots collide at
// every distance, and its hairpins come back to the box of the other side exactly.
Walk serpentine(std::int32_t a, std::int32_t b, std::int32_t c) {
  Walk w;
  for (std::int32_t z = 0; z < c; ++z) {
    for (std::int32_t j = 0; j < b; ++j) {
      const std::int32_t y = z % 2 == 0 ? j : b - 1 - j;
      for (std::int32_t i = 0; i < a; ++i) {
        const std::int32_t x = (z * b + j) % 2 == 0 ? i : a - 1 - i;
        w.push_back({x, y, z});
      }
    }
  }
  return w;
}

// The cubic walk with its unit steps replaced by steps u, v, w of another lattice: the map is
// linear and one to one, so the walk stays self-avoiding and as compact.
Walk sheared(const Walk& cubic, LatticePoint u, LatticePoint v, LatticePoint w) {
  Walk out;
  for (const auto& p : cubic) {
    out.push_back({p.x * u.x + p.y * v.x + p.z * w.x, p.x * u.y + p.y * v.y + p.z * w.y,
                   p.x * u.z + p.y * v.z + p.z * w.z});
  }
  return out;
}

TEST(pivot_move_test, every_pivot_and_element_on_compact_and_random_walks) {
  const Walk box = serpentine(5, 5, 4);
  ASSERT_TRUE(testing::distinct_points(box));
  ASSERT_TRUE(testing::follows_step_rule<Cubic>(box));
  const Walk fcc = sheared(box, {1, 1, 0}, {1, 0, 1}, {0, 1, 1});
  const Walk bcc = sheared(box, {1, 1, 1}, {-1, 1, 1}, {1, -1, 1});
  ASSERT_TRUE(testing::distinct_points(fcc) && testing::follows_step_rule<Fcc>(fcc));
  ASSERT_TRUE(testing::distinct_points(bcc) && testing::follows_step_rule<Bcc>(bcc));
  expect_exact_verdicts(Cubic{}, box);
  expect_exact_verdicts(Fcc{}, fcc);
  expect_exact_verdicts(Bcc{}, bcc);
  // Around the length where the hashed test takes over.
  for (const std::uint32_t n : {64u, 65u, 99u, 100u}) {
    SCOPED_TRACE(n);
    expect_exact_verdicts(Tetrahedral{}, dimerize_walk(Tetrahedral{}, n));
    expect_exact_verdicts(Fcc{}, dimerize_walk(Fcc{}, n));
    expect_exact_verdicts(Bcc{}, dimerize_walk(Bcc{}, n));
    expect_exact_verdicts(Cubic{}, dimerize_walk(Cubic{}, n));
  }
}

// A chain per test and the reference, fed the same pivots and elements from a random start, go
// through the same walks step for step.
template <class L>
void expect_same_walks(L lattice) {
  // Around the length where the hashed test takes over, and the longest the packed one takes.
  for (const std::uint32_t n :
       {2u, 3u, 10u, 20u, 63u, 64u, 65u, 99u, 100u, 101u, 256u, 257u, 500u}) {
    SCOPED_TRACE(n);
    const auto& tests = SIDES_TESTS;
    Walk reference = dimerize_walk(lattice, n);
    std::vector<PivotChain<L>> chains;
    for (std::size_t i = 0; i < std::size(tests); ++i) {
      chains.push_back(chain_of(lattice, n, 0, 0));
      chains.back().walk = reference;
    }
    RngHandle rng = thread_rng();
    int accepted = 0;
    int rejected = 0;
    const int steps = n <= 101 ? 3000 : 600;
    for (int step = 0; step < steps; ++step) {
      const std::size_t k = rng.gen_range(0, n - 1);
      const SymmetryMatrix& m =
          L::GROUP[rng.gen_range(0, static_cast<std::uint32_t>(L::GROUP_SIZE))];
      const bool kept = reference_move(reference, k, m);
      for (std::size_t i = 0; i < std::size(tests); ++i) {
        ASSERT_EQ(detail::pivot_move(chains[i], k, m, tests[i]), kept)
            << "step " << step << " k " << k << " test " << static_cast<int>(tests[i]);
        ASSERT_EQ(chains[i].walk, reference)
            << "step " << step << " k " << k << " test " << static_cast<int>(tests[i]);
      }
      (kept ? accepted : rejected) += 1;
    }
    EXPECT_GT(accepted, 0);
    if (n >= 3) {
      EXPECT_GT(rejected, 0);
    }
  }
}

// A walk set by hand may jump. Its first point is (1, 0, 0) shifted by one of these, which the
// packed keys would take for (1, 0, 0) itself did they not check their range; the rest keeps to
// the steps, as the hashed test needs of the longer side.
TEST(pivot_move_test, exact_verdicts_on_a_walk_set_by_hand) {
  for (const LatticePoint alias :
       {LatticePoint{1024, -1, 0}, LatticePoint{0, 1 << 22, 0}, LatticePoint{0, 0, 1 << 12}}) {
    SCOPED_TRACE(::testing::Message() << alias.x << " " << alias.y << " " << alias.z);
    const Walk start{LatticePoint{1, 0, 0} + alias, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    expect_exact_verdicts(Cubic{}, start);
  }
}

TEST(pivot_move_test, same_walks_as_the_reference_on_every_lattice) {
  expect_same_walks(Tetrahedral{});
  expect_same_walks(Fcc{});
  expect_same_walks(Bcc{});
  expect_same_walks(Cubic{});
}

// A sample's attempts made on a packed copy of the walk go through the walks that one try_pivot
// at a time goes through, given the same draws.
template <class L>
void expect_same_runs(L lattice, const Walk& start) {
  constexpr std::array<std::uint64_t, 4> SEED{0x9e3779b97f4a7c15u, 0xbf58476d1ce4e5b9u,
                                              0x94d049bb133111ebu, 0x2545f4914f6cdd1du};
  constexpr detail::Attempts HOW[] = {detail::Attempts::one_by_one, detail::Attempts::automatic,
                                      detail::Attempts::packed, detail::Attempts::packed_baseline};
  const auto n = static_cast<std::uint32_t>(start.size());
  std::vector<Walk> expected;
  for (const auto how : HOW) {
    SCOPED_TRACE(static_cast<int>(how));
    auto chain = new_pivot_chain(lattice, n, detail::rng_from_state(SEED), 0, 0);
    chain.walk = start;
    std::vector<Walk> walks;
    for (int sample = 0; sample < 60; ++sample) {
      detail::run_attempts(chain, 17, how);
      walks.push_back(chain.walk);
    }
    if (expected.empty()) {
      expected = walks;
      EXPECT_TRUE(
          std::any_of(walks.begin(), walks.end(), [&](const Walk& w) { return w != start; }));
    }
    ASSERT_EQ(walks, expected);
  }
}

TEST(pivot_chain_test, packed_runs_make_the_walks_of_single_attempts) {
  for (const std::uint32_t n : {4u,  5u,  7u,  8u,  9u,  12u, 15u, 16u, 17u, 20u,
                                24u, 25u, 31u, 32u, 33u, 47u, 56u, 63u, 64u, 65u}) {
    SCOPED_TRACE(n);
    expect_same_runs(Tetrahedral{}, dimerize_walk(Tetrahedral{}, n));
    expect_same_runs(Fcc{}, dimerize_walk(Fcc{}, n));
    expect_same_runs(Bcc{}, dimerize_walk(Bcc{}, n));
    expect_same_runs(Cubic{}, dimerize_walk(Cubic{}, n));
  }
  // Walks set by hand: moved as far from the origin as the packed walk takes them, or one point
  // further, and with a first point far from the rest (the last two go one attempt at a time).
  for (const std::int32_t reach : {191, 192}) {
    Walk far = dimerize_walk(Cubic{}, 64);
    for (auto& p : far) p = p + LatticePoint{reach, -reach, reach};
    expect_same_runs(Cubic{}, far);
    for (auto& p : far) p = p + LatticePoint{-2 * reach, 2 * reach, -2 * reach};
    expect_same_runs(Cubic{}, far);
  }
  expect_same_runs(Cubic{}, Walk{{1025, -1, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}});
}

// The packed walk takes walks whose keys cannot alias: bounded steps, a first point near the
// origin.
TEST(packed_walk_test, takes_walks_of_bounded_steps_near_the_origin) {
  const Walk walk = dimerize_walk(Fcc{}, 64);
  auto shifted = [&](LatticePoint by) {
    Walk out = walk;
    for (auto& p : out) p = p + by;
    return out;
  };
  Walk jump = walk;
  jump.back() = jump[jump.size() - 2] + LatticePoint{0, 0, 2};
  const struct {
    Walk walk;
    bool taken;
  } cases[] = {{walk, true},
               {shifted({191, -191, 191}), true},
               {shifted({-191, 0, 0}), true},
               {shifted({192, 0, 0}), false},
               {shifted({0, -192, 0}), false},
               {shifted({0, 0, 1 << 30}), false},
               {jump, false},
               {dimerize_walk(Fcc{}, 65), false},
               {Walk{}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::PackedWalk::takes(c.walk), c.taken)
        << c.walk.size() << " points from " << (c.walk.empty() ? 0 : c.walk.front().x);
  }
}

// The host's interrupt check may run code that draws from the generator a run draws from (a
// signal handler calling into the library): its draws come between the run's, as between single
// attempts.
RngHandle* check_draws_from = nullptr;
std::vector<std::uint32_t> check_draws;

bool drawing_check() noexcept {
  check_draws.push_back(check_draws_from->gen_range(0, 1u << 30));
  return false;
}

TEST(pivot_chain_test, a_check_that_draws_finds_the_generator_as_it_stands) {
  const Walk start = dimerize_walk(Cubic{}, 20);
  std::vector<Walk> walks;
  std::vector<std::vector<std::uint32_t>> draws;
  for (const auto how : {detail::Attempts::one_by_one, detail::Attempts::packed}) {
    auto chain = new_pivot_chain(Cubic{}, 20, detail::rng_from_state({1, 2, 3, 4}), 0, 0);
    chain.walk = start;
    RngHandle shared = chain.rng;
    check_draws_from = &shared;
    check_draws.clear();
    check_draws.reserve(8);
    support::set_interrupt_check(&drawing_check);
    // The first check comes after 1024 attempts, the next not before 2048 more.
    detail::run_attempts(chain, 1100, how);
    support::set_interrupt_check(nullptr);
    walks.push_back(chain.walk);
    draws.push_back(check_draws);
  }
  ASSERT_EQ(draws[0].size(), 1u);
  EXPECT_EQ(draws[1], draws[0]);
  EXPECT_EQ(walks[1], walks[0]);
}

TEST(pivot_move_test, last_point_alone_moves) {
  auto c = chain_of(Cubic{}, 4, 0, 0);
  // Rotation T[4] about point 2 takes (3, 0, 0) to (2, 1, 0).
  EXPECT_TRUE(detail::pivot_move(c, 2, OCTAHEDRAL_GROUP[4]));
  EXPECT_EQ(c.walk, (Walk{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}}));
  // Negation about point 1 folds point 2 back onto the origin.
  EXPECT_FALSE(detail::pivot_move(c, 1, OCTAHEDRAL_GROUP[24]));
  EXPECT_EQ(c.walk, (Walk{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}}));
}

template <class L>
void expect_sound_chain(L lattice, std::uint32_t length) {
  auto c = chain_of(lattice, length, 5, 3);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    accepted += try_pivot(c);
    ASSERT_EQ(c.walk.size(), length);
    ASSERT_TRUE(testing::distinct_points(c.walk));
    ASSERT_TRUE(testing::follows_step_rule<L>(c.walk));
  }
  EXPECT_GT(accepted, 0);
}

TEST(pivot_chain_test, walks_stay_self_avoiding_on_the_lattice) {
  expect_sound_chain(Tetrahedral{}, 40);
  expect_sound_chain(Tetrahedral{}, 150);
  expect_sound_chain(Fcc{}, 120);
  expect_sound_chain(Bcc{}, 60);
  expect_sound_chain(Cubic{}, 200);
}

TEST(pivot_chain_test, samples_are_uniform_over_the_cubic_walks_of_five_points) {
  // 726 walks; about 50 per walk, several pivot attempts between samples.
  auto c = chain_of(Cubic{}, 5, 100, 10);
  ASSERT_GE(attempts_per_sample(c), 10u);
  bool all_known = false;
  const auto counts = testing::tally(
      Cubic{}, 5, 726 * 50, [&]() -> const Walk& { return next_sample(c); }, all_known);
  ASSERT_TRUE(all_known);
  EXPECT_GT(testing::uniform_p_value(counts), testing::SIGNIFICANCE);
}

}  // namespace
}  // namespace coilwalk
