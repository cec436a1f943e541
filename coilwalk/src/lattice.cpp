// coilwalk/src/lattice.cpp: compile-time checks of the lattice constants, and random walks.
#include "coilwalk/lattice.hpp"

#include <cstdint>
#include <limits>

#include "support/panic.hpp"

namespace coilwalk {

namespace {

constexpr std::int64_t squared_length(LatticePoint v) {
  return std::int64_t{v.x} * v.x + std::int64_t{v.y} * v.y + std::int64_t{v.z} * v.z;
}

// Every step is as long as v[0], and BOND_LENGTH squares back to that length within the rounding
// of two operations: a wrong constant fails here, a wrong last bit in the lattice test.
template <class L>
constexpr bool bond_length_fits() {
  const std::int64_t s = squared_length(L::VECTORS[0]);
  for (const LatticePoint& v : L::VECTORS) {
    if (squared_length(v) != s) return false;
  }
  const double error = L::BOND_LENGTH * L::BOND_LENGTH - static_cast<double>(s);
  const double bound = 4 * std::numeric_limits<double>::epsilon() * static_cast<double>(s);
  return -bound < error && error < bound;
}

// Every step moves each coordinate by at most one, and its coordinates add up in size to
// STEP_L1_LENGTH: the two bounds the bounding-box skip of the self-avoidance tests stands on. The
// negated steps of odd diamond sites have the same sizes.
template <class L>
constexpr bool step_l1_length_fits() {
  const auto size = [](std::int64_t c) { return c < 0 ? -c : c; };
  for (const LatticePoint& v : L::VECTORS) {
    if (size(v.x) > 1 || size(v.y) > 1 || size(v.z) > 1) return false;
    if (size(v.x) + size(v.y) + size(v.z) != L::STEP_L1_LENGTH) return false;
  }
  return true;
}

#define COILWALK_CHECK_STEPS(L)         \
  static_assert(bond_length_fits<L>()); \
  static_assert(step_l1_length_fits<L>());
COILWALK_FOR_EACH_LATTICE(COILWALK_CHECK_STEPS)
#undef COILWALK_CHECK_STEPS

}  // namespace

template <class L>
Walk random_walk(L lattice, std::uint32_t n, RngHandle& rng) {
  support::check_capacity(n, sizeof(LatticePoint));
  Walk walk(n, LatticePoint{0, 0, 0});
  for (std::uint32_t i = 1; i < n; ++i) {
    const auto k = rng.gen_range(0, static_cast<std::uint32_t>(L::K));
    walk[i] = neighbour(lattice, walk[i - 1], k);
  }
  return walk;
}

#define COILWALK_DEFINE_RANDOM_WALK(L) template Walk random_walk<L>(L, std::uint32_t, RngHandle&);
COILWALK_FOR_EACH_LATTICE(COILWALK_DEFINE_RANDOM_WALK)
#undef COILWALK_DEFINE_RANDOM_WALK

}  // namespace coilwalk
