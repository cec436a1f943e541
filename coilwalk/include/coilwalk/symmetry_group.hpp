// coilwalk/symmetry_group.hpp: the point groups of the lattices and the draw of an element.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "coilwalk/point.hpp"
#include "coilwalk/random.hpp"

namespace coilwalk {

// A 3x3 signed permutation matrix stored row by row (m[0], m[1], m[2] is the first row); its
// transpose is its inverse.
struct SymmetryMatrix {
  std::array<std::int32_t, 9> m;

  friend constexpr bool operator==(const SymmetryMatrix&, const SymmetryMatrix&) = default;
};

// M d, in wrapping arithmetic.
constexpr LatticePoint apply(const SymmetryMatrix& a, LatticePoint d) {
  using detail::wrap_add, detail::wrap_mul;
  const auto& m = a.m;
  return {wrap_add(wrap_add(wrap_mul(m[0], d.x), wrap_mul(m[1], d.y)), wrap_mul(m[2], d.z)),
          wrap_add(wrap_add(wrap_mul(m[3], d.x), wrap_mul(m[4], d.y)), wrap_mul(m[5], d.z)),
          wrap_add(wrap_add(wrap_mul(m[6], d.x), wrap_mul(m[7], d.y)), wrap_mul(m[8], d.z))};
}

// The transpose M^T of M: its inverse, since M is a signed permutation.
constexpr SymmetryMatrix transpose(const SymmetryMatrix& a) {
  const auto& m = a.m;
  return {{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}};
}

// M^T d, in wrapping arithmetic: undoes `apply` exactly, since M is a signed permutation.
constexpr LatticePoint apply_transpose(const SymmetryMatrix& a, LatticePoint d) {
  return apply(transpose(a), d);
}

// The matrix product a b (b acts first).
constexpr SymmetryMatrix multiply(const SymmetryMatrix& a, const SymmetryMatrix& b) {
  SymmetryMatrix c{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      std::int32_t sum = 0;
      for (int k = 0; k < 3; ++k) sum += a.m[r * 3 + k] * b.m[k * 3 + col];
      c.m[r * 3 + col] = sum;
    }
  }
  return c;
}

// A point group: element 0 is the identity. Elements are drawn by index, so the order matters.
template <std::size_t G>
using SymmetryGroup = std::array<SymmetryMatrix, G>;

namespace detail {

inline constexpr SymmetryMatrix IDENTITY{{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// The twelve rotations T[4j + k] = C^j D_k that open both tables: D_k flips two axes, C cycles
// the axes.
constexpr std::array<SymmetryMatrix, 12> rotations() {
  constexpr std::array<SymmetryMatrix, 4> d{{{{1, 0, 0, 0, 1, 0, 0, 0, 1}},
                                             {{-1, 0, 0, 0, -1, 0, 0, 0, 1}},
                                             {{-1, 0, 0, 0, 1, 0, 0, 0, -1}},
                                             {{1, 0, 0, 0, -1, 0, 0, 0, -1}}}};
  constexpr SymmetryMatrix c{{0, 0, 1, 1, 0, 0, 0, 1, 0}};
  std::array<SymmetryMatrix, 12> t{};
  SymmetryMatrix c_power = IDENTITY;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t k = 0; k < 4; ++k) t[4 * j + k] = multiply(c_power, d[k]);
    c_power = multiply(c, c_power);
  }
  return t;
}

constexpr SymmetryGroup<24> tetrahedral_group() {
  constexpr SymmetryMatrix swap_xy{{0, 1, 0, 1, 0, 0, 0, 0, 1}};
  const auto t = rotations();
  SymmetryGroup<24> g{};
  for (std::size_t k = 0; k < 12; ++k) {
    g[k] = t[k];
    g[12 + k] = multiply(swap_xy, t[k]);
  }
  return g;
}

constexpr SymmetryGroup<48> octahedral_group() {
  constexpr SymmetryMatrix swap_xy_flip_z{{0, 1, 0, 1, 0, 0, 0, 0, -1}};
  const auto t = rotations();
  SymmetryGroup<48> g{};
  for (std::size_t k = 0; k < 12; ++k) {
    g[k] = t[k];
    g[12 + k] = multiply(swap_xy_flip_z, t[k]);
  }
  for (std::size_t k = 0; k < 24; ++k) {
    for (std::size_t e = 0; e < 9; ++e) g[24 + k].m[e] = -g[k].m[e];
  }
  return g;
}

}  // namespace detail

// The symmetries of the diamond lattice: the 24 signed permutations with an even number of -1s,
// rotations (0-11) first.
inline constexpr SymmetryGroup<24> TETRAHEDRAL_GROUP = detail::tetrahedral_group();

// All 48 signed permutations: rotations (0-23), then their negations.
inline constexpr SymmetryGroup<48> OCTAHEDRAL_GROUP = detail::octahedral_group();

// A copy of the element at an index drawn uniformly from [0, G) with `rng`.
template <std::size_t G>
SymmetryMatrix random_element(const SymmetryGroup<G>& group, RngHandle& rng) {
  return group[rng.gen_range(0, static_cast<std::uint32_t>(G))];
}

}  // namespace coilwalk
