// coilwalk/src/sides_apart.hpp: whether two self-avoiding sides of a walk, joined at one point,
// have no point in common (the pivot move's test and dimerization's join).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coilwalk/point.hpp"
#include "coilwalk/point_set.hpp"

namespace coilwalk::detail {

// The L1 length of a step, the same for every step of a lattice: 1 on "cubic", 2 on "fcc", 3 on
// the others.
constexpr int step_length(LatticePoint step) {
  const auto size = [](std::int64_t c) { return c < 0 ? -c : c; };
  return static_cast<int>(size(step.x) + size(step.y) + size(step.z));
}

// The bounding box of a set of points, and how many steps of a walk any point at least needs to
// reach it: W is the L1 length of the lattice's steps, and every step of every lattice moves each
// coordinate by at most one.
template <int W>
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
    if constexpr (W == 1) return l1;
    return std::max(linf, (l1 + W - 1) / W);
  }

 private:
  std::int64_t lo_[3];
  std::int64_t hi_[3];
};

// Whether the points of the short side (s of them) and of the long side (l >= s) are all apart,
// each side's points being distinct already; side(d) is the point d steps from the pivot.
//   1. Outward from the pivot, a point of each side in turn, for the first PREFIX steps: most
//      collisions of a pivot move are near the pivot, and a repeat in the set is one.
//   2. The rest of the short side into the set (meeting the long side's first points there), its
//      bounding box kept.
//   3. The rest of the long side looked up; a point outside the box skips as many points as it
//      needs steps to reach the box, since none of them can be in it.
template <int W, class Short, class Long>
bool sides_apart(Short short_side, std::size_t s, Long long_side, std::size_t l, PointSet& seen) {
  constexpr std::size_t PREFIX = 32;
  if (s == 0) return true;
  const std::size_t prefix = std::min(s, PREFIX);
  seen.reset(s + prefix);
  Box<W> box(short_side(1));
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
