// coilwalk/src/pivot_map.hpp: the map of a pivot move, a signed permutation about the pivot.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "coilwalk/point.hpp"
#include "coilwalk/symmetry_group.hpp"

namespace coilwalk::detail {

// A point's coordinates as unsigned values, which wrap.
inline std::array<std::uint32_t, 3> wrapping(LatticePoint p) {
  return {static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y),
          static_cast<std::uint32_t>(p.z)};
}

inline LatticePoint from_wrapping(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
}

// Output coordinates in turn from source coordinates S0, S1, S2: with the sources fixed at
// compile time the loop is vectorized.
template <int S0, int S1, int S2>
void move_points(LatticePoint* first, LatticePoint* last,
                 const std::array<std::uint32_t, 3>& negate,
                 const std::array<std::uint32_t, 3>& offset) {
  for (LatticePoint* q = first; q != last; ++q) {
    const auto c = wrapping(*q);
    *q = from_wrapping((c[S0] ^ negate[0]) + offset[0], (c[S1] ^ negate[1]) + offset[1],
                       (c[S2] ^ negate[2]) + offset[2]);
  }
}

// A signed permutation as pivot maps take it: row r of the matrix has one entry, +-1, in column
// source[r]; negate[r] is all ones where it is -1.
struct MapShape {
  std::array<int, 3> source{};
  std::array<std::uint32_t, 3> negate{};

  // Without branches: the element is drawn at random, so a branch on its entries would be
  // mispredicted about every other time.
  constexpr explicit MapShape(const SymmetryMatrix& m) {
    for (std::size_t r = 0; r < 3; ++r) {
      const std::int32_t* row = &m.m[r * 3];
      source[r] = (row[1] != 0) + 2 * (row[2] != 0);
      negate[r] = 0u - static_cast<std::uint32_t>(row[0] + row[1] + row[2] < 0);
    }
  }
};

// The shapes of a group's elements, in its order.
template <std::size_t G>
constexpr std::array<MapShape, G> map_shapes(const SymmetryGroup<G>& group) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<MapShape, G>{MapShape(group[I])...};
  }
  (std::make_index_sequence<G>{});
}

// A signed permutation about a pivot point: coordinate r of the image of q is
// pivot[r] + sign[r] (q[source[r]] - pivot[source[r]]), wrapping, computed as
// (q[source[r]] ^ negate[r]) + offset[r]: negating is flipping the bits and adding one.
class PivotMap {
 public:
  PivotMap(const SymmetryMatrix& m, LatticePoint pivot) : PivotMap(MapShape(m), pivot) {}

  PivotMap(const MapShape& shape, LatticePoint pivot)
      : source_(shape.source), negate_(shape.negate) {
    const auto p = wrapping(pivot);
    for (std::size_t r = 0; r < 3; ++r) {
      // p[r] - p[c] kept, p[r] + p[c] + 1 negated
      offset_[r] = p[r] + (p[static_cast<std::size_t>(source_[r])] ^ ~negate_[r]) + 1u;
    }
  }

  int source(int r) const { return source_[r]; }
  std::uint32_t negate(int r) const { return negate_[r]; }
  std::uint32_t offset(int r) const { return offset_[r]; }

  LatticePoint operator()(LatticePoint q) const {
    const auto c = wrapping(q);
    return from_wrapping((c[source_[0]] ^ negate_[0]) + offset_[0],
                         (c[source_[1]] ^ negate_[1]) + offset_[1],
                         (c[source_[2]] ^ negate_[2]) + offset_[2]);
  }

  // f.template operator()<S0, S1, S2>() for this map's sources: code that takes them as
  // template arguments needs no shuffle at run time.
  template <class F>
  decltype(auto) with_sources(F&& f) const {
    switch (source_[0] * 9 + source_[1] * 3 + source_[2]) {
      case 0 * 9 + 1 * 3 + 2:
        return f.template operator()<0, 1, 2>();
      case 0 * 9 + 2 * 3 + 1:
        return f.template operator()<0, 2, 1>();
      case 1 * 9 + 0 * 3 + 2:
        return f.template operator()<1, 0, 2>();
      case 1 * 9 + 2 * 3 + 0:
        return f.template operator()<1, 2, 0>();
      case 2 * 9 + 0 * 3 + 1:
        return f.template operator()<2, 0, 1>();
      default:
        return f.template operator()<2, 1, 0>();
    }
  }

  // Replaces every point of [first, last) by its image.
  void move(LatticePoint* first, LatticePoint* last) const {
    with_sources(
        [&]<int S0, int S1, int S2>() { move_points<S0, S1, S2>(first, last, negate_, offset_); });
  }

 private:
  std::array<int, 3> source_{};
  std::array<std::uint32_t, 3> negate_{};  // all ones to negate, 0 to keep
  std::array<std::uint32_t, 3> offset_{};
};

}  // namespace coilwalk::detail
