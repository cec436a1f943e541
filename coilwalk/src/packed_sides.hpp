// coilwalk/src/packed_sides.hpp: the pivot move for short walks, its self-avoidance test on points
// packed into 32-bit keys and compared several at a time in vector registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "coilwalk/point.hpp"
#include "coilwalk/symmetry_group.hpp"
#include "pivot_map.hpp"

namespace coilwalk::detail {

// The most points the packed test takes.
inline constexpr std::size_t PACKED_CAPACITY = 256;

// A point's key packs its offsets from the pivot, each plus FIELD, into FIELD_BITS-bit fields
// x, y, z (see packed_sides.cpp).
inline constexpr std::uint32_t PACKED_BIAS = 256;
inline constexpr std::uint32_t PACKED_FIELD = 512;
inline constexpr int PACKED_FIELD_BITS = 10;

enum class Packed {
  apart,      // no point before the pivot meets a moved point after it: moved
  meet,       // some do: left as it was
  unpackable  // some coordinate lies too far from the pivot's for the keys, or the walk has
              // fewer than four points: left, to decide otherwise
};

// The pivot move about walk[k] by `map`, for 0 < n <= PACKED_CAPACITY and k < n: when no point
// of walk[0, k) meets an image of walk(k, n), replaces walk(k, n) by the images.
Packed packed_pivot_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map);

// The widest vectors the CPU has (eight keys with AVX2), or the baseline's four.
enum class PackedWidth { best, baseline };

// A group element as the packed walk's moves take it: the map's shape, and by source coordinate
// the negation and the place of its field in a moved key, with what the moved keys add.
struct PackedShape {
  MapShape map;
  std::array<std::uint32_t, 3> negate_of{};
  std::array<int, 3> shift_of{};
  std::uint32_t moved_add = 0;

  constexpr explicit PackedShape(const SymmetryMatrix& m) : map(m) {
    for (std::size_t r = 0; r < 3; ++r) {
      const auto from = static_cast<std::size_t>(map.source[r]);
      const int shift = PACKED_FIELD_BITS * static_cast<int>(r);
      negate_of[from] = map.negate[r];
      shift_of[from] = shift;
      // u + FIELD - BIAS kept, ~u + FIELD + BIAS + 1 = FIELD - (u - BIAS) negated
      moved_add +=
          (map.negate[r] != 0 ? PACKED_FIELD + PACKED_BIAS + 1 : PACKED_FIELD - PACKED_BIAS)
          << shift;
    }
  }
};

// The shapes of a group's elements, in its order.
template <std::size_t G>
constexpr std::array<PackedShape, G> packed_shapes(const SymmetryGroup<G>& group) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PackedShape, G>{PackedShape(group[I])...};
  }
  (std::make_index_sequence<G>{});
}

// A walk of PackedWalk::MIN_POINTS to CAPACITY points held a coordinate to an array, for a run of
// pivot moves: each move reads and writes whole vectors at fixed places, so the next one takes
// its points straight from the last one's stores, and no move hands its walk back until the run
// is over. The lanes past the last point hold copies of it.
class PackedWalk {
 public:
  static constexpr std::size_t MIN_POINTS = 4;
  static constexpr std::size_t CAPACITY = 64;

  // For walk.size() in [MIN_POINTS, CAPACITY]; the moves until the next load use `width`.
  void load(const Walk& walk, PackedWidth width = PackedWidth::best) noexcept;
  // Into a walk of the loaded one's size.
  void store(Walk& walk) const noexcept;
  LatticePoint point(std::size_t i) const noexcept {
    return from_wrapping(c_[0][i], c_[1][i], c_[2][i]);
  }

  // The pivot move about point k < n by the element of `shape`, as packed_pivot_move.
  Packed move(std::size_t k, const PackedShape& shape) noexcept;

 private:
  std::size_t n_ = 0;
  bool wide_ = false;
  alignas(32) std::uint32_t c_[3][CAPACITY];
};

}  // namespace coilwalk::detail
