// coilwalk/src/dimerize.cpp: dimerization and the non-reversal walks of its short branch.
#include "coilwalk/dimerize.hpp"

#include <algorithm>
#include <cstddef>

#include "coilwalk/point_set.hpp"
#include "coilwalk/random.hpp"
#include "sides_apart.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace coilwalk {

namespace detail {

namespace {

// Dimerizations of at least this many points check for an interruption before each try.
constexpr std::uint32_t DIMERIZE_CHECK_FROM = 1024;

// A uniform self-avoiding walk of n points, drawn as non-reversal walks that stop at the first
// repeated point and start over. Each self-avoiding walk is reached by exactly one sequence of
// draws, with probability 1/K * (1/(K-1))^(n-2), so all are equally likely; this takes a few
// attempts where whole simple random walks would need millions at 50 points.
template <class L>
Walk short_walk(L lattice, std::uint32_t n) {
  RngHandle rng = thread_rng();
  Walk walk(n, LatticePoint{0, 0, 0});
  if (n < 2) return walk;
  constexpr auto K = static_cast<std::uint32_t>(L::K);
  for (;;) {
    std::uint32_t k = rng.gen_range(0, K);
    walk[1] = neighbour(lattice, walk[0], k);
    std::uint32_t i = 2;
    for (; i < n; ++i) {
      // Draw among the K - 1 steps that do not go straight back.
      const std::uint32_t back = L::REVERSE[k];
      k = rng.gen_range(0, K - 1);
      if (k >= back) ++k;
      const LatticePoint p = neighbour(lattice, walk[i - 1], k);
      // Points i - 1 and i - 2 cannot equal p: a step moves, and reversals are excluded.
      if (std::find(walk.begin(), walk.begin() + (i - 2), p) != walk.begin() + (i - 2)) break;
      walk[i] = p;
    }
    if (i == n) return walk;
  }
}

thread_local PointSet join_set;

}  // namespace

template <class L>
Walk dimerize_walk(L lattice, std::uint32_t n, std::uint32_t short_limit) {
  // Halves of n points have n / 2 and n - n / 2 + 1 points, fewer than n only from 4 points on.
  if (n <= std::max<std::uint32_t>(short_limit, 3)) return short_walk(lattice, n);
  const std::uint32_t m1 = n / 2;
  const std::uint32_t m2 = n - n / 2 + 1;
  for (;;) {
    // A long walk can take many tries of its halves; one check costs nothing beside them.
    if (n >= DIMERIZE_CHECK_FROM) support::check_interrupt();
    const Walk a = dimerize_walk(lattice, m1, short_limit);
    const Walk b = dimerize_walk(lattice, m2, short_limit);
    const LatticePoint joint = a.back();
    // On the diamond lattice a joint at an odd site needs the second half inverted through it:
    // b's even-site steps +v then become -v from odd sites, as the lattice requires.
    const bool invert = L::ALTERNATING && has_odd_sum(joint);
    auto second = [&](std::size_t i) { return invert ? joint - b[i] : joint + b[i]; };
    support::check_capacity(static_cast<std::uint64_t>(m1) + m2 - 1, sizeof(LatticePoint));
    // The halves are self-avoiding and share only the joint, so only points of one meeting points
    // of the other matter; the second half is never the shorter.
    auto first = [&](std::size_t d) { return a[a.size() - 1 - d]; };
    if (!sides_apart<L>(first, m1 - 1, second, m2 - 1, join_set)) {
      continue;
    }
    Walk c;
    c.reserve(static_cast<std::size_t>(m1) + m2 - 1);
    c.insert(c.end(), a.begin(), a.end());
    for (std::size_t i = 1; i < m2; ++i) c.push_back(second(i));
    return c;
  }
}

#define COILWALK_DEFINE_DIMERIZE(L) template Walk dimerize_walk<L>(L, std::uint32_t, std::uint32_t);
COILWALK_FOR_EACH_LATTICE(COILWALK_DEFINE_DIMERIZE)
#undef COILWALK_DEFINE_DIMERIZE

}  // namespace detail

}  // namespace coilwalk
