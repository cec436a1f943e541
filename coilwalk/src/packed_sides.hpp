// coilwalk/src/packed_sides.hpp: the pivot move for short walks, its self-avoidance test on points
// packed into 32-bit keys and compared several at a time in vector registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "coilwalk/point.hpp"
#include "coilwalk/symmetry_group.hpp"
#include "pivot_map.hpp"

namespace coilwalk::detail {

// The most points the packed test takes.
inline constexpr std::size_t PACKED_CAPACITY = 256;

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

// A walk of MIN_POINTS to CAPACITY points held a coordinate to an array beside a key of each
// point, for a run of pivot moves: each move reads and writes whole vectors at fixed places, and
// no move hands its walk back until the run is over. The lanes past the last point hold copies
// of it.
//
// The keys pack the coordinates, each plus KEY_BIAS, into 10-bit fields, so that two keys are
// equal exactly when their points are as long as every coordinate lies in (-KEY_BIAS, KEY_BIAS).
// The walks taken make sure of it: their first point lies within KEY_BIAS - CAPACITY of the
// origin in each coordinate, and each step changes each coordinate by at most one. Pivot moves
// keep both (the first point never moves; a signed permutation of a step is a step of the kind),
// so that no move needs to look.
class PackedWalk {
 public:
  static constexpr std::size_t MIN_POINTS = 4;
  static constexpr std::size_t CAPACITY = 64;
  static constexpr std::int32_t KEY_BIAS = 256;

  // Whether a walk of CAPACITY points or fewer can be taken.
  static bool takes(const Walk& walk) noexcept;
  // For a walk that `takes` accepts, of MIN_POINTS or more; the moves until the next load use
  // `width`.
  void load(const Walk& walk, PackedWidth width = PackedWidth::best) noexcept;
  // Into a walk of the loaded one's size.
  void store(Walk& walk) const noexcept;

  // The pivot move about point k < n by the element of `shape`: when no point before the pivot
  // meets an image of a point after it, replaces those points by their images (true).
  bool move(std::size_t k, const MapShape& shape) noexcept;

 private:
  std::size_t n_ = 0;
  bool wide_ = false;
  alignas(32) std::uint32_t c_[3][CAPACITY];
  alignas(32) std::uint32_t keys_[CAPACITY];
};

}  // namespace coilwalk::detail
