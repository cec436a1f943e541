// coilwalk/src/packed_sides.hpp: the pivot move for short walks, its self-avoidance test on points
// packed into 32-bit keys and compared several at a time in vector registers.
#pragma once

#include <cstddef>

#include "coilwalk/point.hpp"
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

}  // namespace coilwalk::detail
