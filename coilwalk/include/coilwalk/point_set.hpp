// coilwalk/point_set.hpp: a reusable set of lattice points for self-avoidance tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coilwalk/point.hpp"

namespace coilwalk::detail {

// An open-addressing table of points, cleared in O(1) by bumping a generation stamp, so one table
// serves every test without allocating. The hash is keyed from std::random_device, never from
// the thread's generator, so it does not shift the sequence of draws.
class PointSet {
 public:
  PointSet();

  // Empties the set and makes room for `count` insertions.
  void reset(std::size_t count);

  // True when p is in the set.
  bool contains(LatticePoint p) const {
    std::size_t i = slot_of(p);
    for (;;) {
      const Slot& s = slots_[i];
      if (s.stamp != generation_) return false;
      if (s.point == p) return true;
      i = (i + 1) & mask_;
    }
  }

  // Adds p; false when p was already in the set.
  bool insert(LatticePoint p) {
    std::size_t i = slot_of(p);
    for (;;) {
      Slot& s = slots_[i];
      if (s.stamp != generation_) {
        s.point = p;
        s.stamp = generation_;
        return true;
      }
      if (s.point == p) return false;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    LatticePoint point;
    std::uint32_t stamp;
  };

  // Three independent products, summed, top bits taken: cheap, and nearby points (the only
  // kind a walk has) spread over the whole table. The mixing factor is folded into the three
  // multipliers and the key, which leaves one product per coordinate on the path.
  static constexpr std::uint64_t MIX = 0xBF58476D1CE4E5B9ull;
  std::size_t slot_of(LatticePoint p) const {
    const std::uint64_t h = static_cast<std::uint32_t>(p.x) * (0x9E3779B97F4A7C15ull * MIX) +
                            static_cast<std::uint32_t>(p.y) * (0xC2B2AE3D27D4EB4Full * MIX) +
                            static_cast<std::uint32_t>(p.z) * (0x165667B19E3779F9ull * MIX) + key_;
    return static_cast<std::size_t>(h >> shift_);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::uint32_t generation_ = 0;
  std::uint64_t key_;  // already multiplied by MIX
};

}  // namespace coilwalk::detail
