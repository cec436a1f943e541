// coilwalk/src/sides_apart.hpp: whether two self-avoiding sides of a walk, joined at one point,
// have no point in common (the pivot move's test and dimerization's join).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coilwalk/point.hpp"
#include "coilwalk/point_set.hpp"

namespace coilwalk::detail {

// The bounding box of a set of points, and how many steps of a walk on lattice L any point at
// least needs to reach it: every step moves each coordinate by at most one, and all of them by
// L::STEP_L1_LENGTH together (lattice.cpp checks both).
template <class L>
class Box {
 public:
  explicit Box(LatticePoint p) : lo_{p.x, p.y, p.z}, hi_{p.x, p.y, p.z} {}

  void add(LatticePoint p) {
    const std::int64_t c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo_[a] = std::min(lo_[a], c[a]);
      hi_[a] = std::max(hi_[a], c[a]);
    }
  }

  // The fewest steps that take p into the box: 0 inside it.
  std::int64_t steps_to(LatticePoint p) const {
    const std::int64_t c[3] = {p.x, p.y, p.z};
    std::int64_t gap[3];
    for (int a = 0; a < 3; ++a) gap[a] = std::max({lo_[a] - c[a], c[a] - hi_[a], std::int64_t{0}});
    const std::int64_t l1 = gap[0] + gap[1] + gap[2];
    const std::int64_t linf = std::max({gap[0], gap[1], gap[2]});
    constexpr std::int64_t W = L::STEP_L1_LENGTH;
    if constexpr (W == 1) return l1;
    return std::max(linf, (l1 + W - 1) / W);
  }

 private:
  std::int64_t lo_[3];
  std::int64_t hi_[3];
};

// Whether the points of the short side (s of them) and of the long side (l >= s) of a walk on
// lattice L are all apart, each side's points being distinct already; side(d) is the point d
// steps from the pivot.
//   1. Outward from the pivot, a point of each side in turn, for the first PREFIX steps: most
//      collisions of a pivot move are near the pivot, and a repeat in the set is one.
//   2. The rest of the short side into the set (meeting the long side's first points there), its
//      bounding box kept.
//   3. The rest of the long side looked up; a point outside the box skips as many points as it
//      needs steps to reach the box, since none of them can be in it.
template <class L, class Short, class Long>
bool sides_apart(Short short_side, std::size_t s, Long long_side, std::size_t l, PointSet& seen) {
  constexpr std::size_t PREFIX = 32;
  if (s == 0) return true;
  const std::size_t prefix = std::min(s, PREFIX);
  seen.reset(s + prefix);
  Box<L> box(short_side(1));
  std::size_t d = 1;
  for (; d <= prefix; ++d) {
    const LatticePoint p = short_side(d);
    box.add(p);
    if (!seen.insert(p) || !seen.insert(long_side(d))) return false;
  }
  for (std::size_t e = d; e <= s; ++e) {
    const LatticePoint p = short_side(e);
    box.add(p);
    if (!seen.insert(p)) return false;
  }
  while (d <= l) {
    const LatticePoint q = long_side(d);
    const std::int64_t steps = box.steps_to(q);
    if (steps > 0) {
      d += static_cast<std::size_t>(steps);
    } else {
      if (seen.contains(q)) return false;
      ++d;
    }
  }
  return true;
}

}  // namespace coilwalk::detail
