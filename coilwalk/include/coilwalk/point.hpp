// coilwalk/point.hpp: lattice points, walks and the wrapping arithmetic on their coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/panic.hpp"

namespace coilwalk {

// A lattice site: x, y, z in that order. Coordinates wrap modulo 2^32 under every operation.
struct LatticePoint {
  std::int32_t x;
  std::int32_t y;
  std::int32_t z;

  friend constexpr bool operator==(const LatticePoint&, const LatticePoint&) = default;
};

static_assert(sizeof(LatticePoint) == 12);

// A walk: point 0 first; every walk made by this library starts at the origin.
using Walk = std::vector<LatticePoint>;

// The most points a walk may hold: 2147483640 bytes of points.
inline constexpr std::uint32_t MAX_WALK_POINTS =
    static_cast<std::uint32_t>(support::MAX_VECTOR_BYTES / sizeof(LatticePoint));

namespace detail {

// Signed overflow is undefined in C++, so coordinates are added in uint32 (which wraps) and
// converted back (defined modulo 2^32 since C++20).
constexpr std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace detail

// Coordinate-wise sum and difference, wrapping modulo 2^32.
constexpr LatticePoint operator+(LatticePoint a, LatticePoint b) {
  return {detail::wrap_add(a.x, b.x), detail::wrap_add(a.y, b.y), detail::wrap_add(a.z, b.z)};
}
constexpr LatticePoint operator-(LatticePoint a, LatticePoint b) {
  return {detail::wrap_sub(a.x, b.x), detail::wrap_sub(a.y, b.y), detail::wrap_sub(a.z, b.z)};
}

// True when x + y + z, summed with wrapping, is odd.
constexpr bool has_odd_sum(LatticePoint p) {
  return ((static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(p.y) +
           static_cast<std::uint32_t>(p.z)) &
          1u) != 0;
}

}  // namespace coilwalk
