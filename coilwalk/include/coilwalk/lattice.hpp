// coilwalk/lattice.hpp: the four lattices, their neighbours and random walks on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "coilwalk/point.hpp"
#include "coilwalk/random.hpp"
#include "coilwalk/symmetry_group.hpp"
#include "support/panic.hpp"

namespace coilwalk {

// The lattice selector; the values are those the module's names parse into.
enum class LatticeKind : std::uint8_t { tetrahedral = 0, fcc = 1, bcc = 2, cubic = 3 };

namespace detail {

// For each neighbour index k, the index that steps straight back. On the diamond lattice the way
// back from p + v[k] is q - v[k], index k again; elsewhere it is the index of -v[k].
template <std::size_t K>
constexpr std::array<std::uint32_t, K> reverse_steps(const std::array<LatticePoint, K>& v,
                                                     bool alternating) {
  std::array<std::uint32_t, K> back{};
  for (std::size_t k = 0; k < K; ++k) {
    back[k] = static_cast<std::uint32_t>(k);
    if (alternating) continue;
    for (std::size_t j = 0; j < K; ++j) {
      if (v[j] == LatticePoint{-v[k].x, -v[k].y, -v[k].z}) back[k] = static_cast<std::uint32_t>(j);
    }
  }
  return back;
}

}  // namespace detail

// Lattice type tags: vectors and group as constants, so that walk code templated over them exists
// once per lattice. ALTERNATING marks the diamond rule: odd sites step by the negated vectors.
// BOND_LENGTH is the Euclidean length of every step, |v[0]|, as the double std::sqrt gives for it.
// STEP_L1_LENGTH is the L1 length of every step, |x| + |y| + |z| of v[0], no term above 1: the
// most one step closes of a point's L1 gap to a box, by which the self-avoidance tests skip points.
struct Tetrahedral {
  static constexpr LatticeKind KIND = LatticeKind::tetrahedral;
  static constexpr bool ALTERNATING = true;
  static constexpr std::size_t K = 4;
  static constexpr std::array<LatticePoint, K> VECTORS{
      {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}, {-1, -1, -1}}};
  static constexpr double BOND_LENGTH = 1.7320508075688772;  // sqrt 3
  static constexpr int STEP_L1_LENGTH = 3;
  static constexpr std::size_t GROUP_SIZE = 24;
  static constexpr const SymmetryGroup<GROUP_SIZE>& GROUP = TETRAHEDRAL_GROUP;
  static constexpr std::array<std::uint32_t, K> REVERSE = detail::reverse_steps(VECTORS, true);
};

struct Fcc {
  static constexpr LatticeKind KIND = LatticeKind::fcc;
  static constexpr bool ALTERNATING = false;
  static constexpr std::size_t K = 12;
  static constexpr std::array<LatticePoint, K> VECTORS{{{1, 1, 0},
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
                                                        {0, -1, -1}}};
  static constexpr double BOND_LENGTH = 1.4142135623730951;  // sqrt 2
  static constexpr int STEP_L1_LENGTH = 2;
  static constexpr std::size_t GROUP_SIZE = 48;
  static constexpr const SymmetryGroup<GROUP_SIZE>& GROUP = OCTAHEDRAL_GROUP;
  static constexpr std::array<std::uint32_t, K> REVERSE = detail::reverse_steps(VECTORS, false);
};

struct Bcc {
  static constexpr LatticeKind KIND = LatticeKind::bcc;
  static constexpr bool ALTERNATING = false;
  static constexpr std::size_t K = 8;
  static constexpr std::array<LatticePoint, K> VECTORS{{{1, 1, 1},
                                                        {-1, 1, 1},
                                                        {1, -1, 1},
                                                        {1, 1, -1},
                                                        {1, -1, -1},
                                                        {-1, 1, -1},
                                                        {-1, -1, 1},
                                                        {-1, -1, -1}}};
  static constexpr double BOND_LENGTH = 1.7320508075688772;  // sqrt 3
  static constexpr int STEP_L1_LENGTH = 3;
  static constexpr std::size_t GROUP_SIZE = 48;
  static constexpr const SymmetryGroup<GROUP_SIZE>& GROUP = OCTAHEDRAL_GROUP;
  static constexpr std::array<std::uint32_t, K> REVERSE = detail::reverse_steps(VECTORS, false);
};

struct Cubic {
  static constexpr LatticeKind KIND = LatticeKind::cubic;
  static constexpr bool ALTERNATING = false;
  static constexpr std::size_t K = 6;
  static constexpr std::array<LatticePoint, K> VECTORS{
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  static constexpr double BOND_LENGTH = 1.0;
  static constexpr int STEP_L1_LENGTH = 1;
  static constexpr std::size_t GROUP_SIZE = 48;
  static constexpr const SymmetryGroup<GROUP_SIZE>& GROUP = OCTAHEDRAL_GROUP;
  static constexpr std::array<std::uint32_t, K> REVERSE = detail::reverse_steps(VECTORS, false);
};

// Expands X(L) for each lattice type L: the one list of the lattices, behind with_lattice and
// every explicit instantiation of the walk code.
#define COILWALK_FOR_EACH_LATTICE(X) X(Tetrahedral) X(Fcc) X(Bcc) X(Cubic)

// Neighbour k of p: p + v[k], or p - v[k] from an odd site of the diamond lattice.
template <class L>
constexpr LatticePoint neighbour(L, LatticePoint p, std::size_t k) {
  if constexpr (L::ALTERNATING) {
    if (has_odd_sum(p)) return p - L::VECTORS[k];
  }
  return p + L::VECTORS[k];
}

// The K neighbours of p in table order.
template <class L>
constexpr std::array<LatticePoint, L::K> neighbours(L lattice, LatticePoint p) {
  std::array<LatticePoint, L::K> out{};
  for (std::size_t k = 0; k < L::K; ++k) out[k] = neighbour(lattice, p, k);
  return out;
}

// Calls f with the tag of the lattice `kind` (Tetrahedral{}, Fcc{}, Bcc{} or Cubic{}) and returns
// its result: the one place that turns a LatticeKind into a lattice type.
template <class F>
decltype(auto) with_lattice(LatticeKind kind, F&& f) {
  switch (kind) {
#define COILWALK_LATTICE_CASE(L) \
  case L::KIND:                  \
    return f(L{});
    COILWALK_FOR_EACH_LATTICE(COILWALK_LATTICE_CASE)
#undef COILWALK_LATTICE_CASE
  }
  support::panic("unknown lattice kind " + std::to_string(static_cast<int>(kind)));
}

// The length of every step of the lattice: sqrt 3, sqrt 2, sqrt 3, 1.
template <class L>
constexpr double bond_length(L) {
  return L::BOND_LENGTH;
}

// A walk of n points from the origin, each point a random neighbour of the one before (one draw
// from [0, K) per step with `rng`); it may revisit points. Aborts with "capacity overflow" past
// MAX_WALK_POINTS. The caller owns the result.
template <class L>
Walk random_walk(L lattice, std::uint32_t n, RngHandle& rng);

#define COILWALK_DECLARE_RANDOM_WALK(L) \
  extern template Walk random_walk<L>(L, std::uint32_t, RngHandle&);
COILWALK_FOR_EACH_LATTICE(COILWALK_DECLARE_RANDOM_WALK)
#undef COILWALK_DECLARE_RANDOM_WALK

}  // namespace coilwalk
