// coilwalk/src/point_set.cpp: the point set's key and its sizing.
#include "coilwalk/point_set.hpp"

#include <bit>
#include <random>

namespace coilwalk::detail {

PointSet::PointSet() {
  std::random_device device;
  key_ = ((static_cast<std::uint64_t>(device()) << 32) | device()) * MIX;
}

void PointSet::reset(std::size_t count) {
  // A load of at most one eighth, while the table takes at most 1 MiB (within a core's
  // second-level cache), ends nearly every probe at its first slot, so that branch always goes
  // one way; beyond that at most one half, to bound the memory.
  constexpr std::size_t SPARSE_SLOTS = std::size_t{1} << 16;
  std::size_t capacity = 16;
  while (capacity < 8 * count && capacity < SPARSE_SLOTS) capacity *= 2;
  while (capacity < 2 * count) capacity *= 2;
  if (capacity > slots_.size()) {
    slots_.assign(capacity, Slot{{0, 0, 0}, 0});
    generation_ = 0;
  }
  mask_ = slots_.size() - 1;
  shift_ = 64 - std::countr_zero(slots_.size());
  if (++generation_ == 0) {
    // The stamps wrapped: clear them, since an old stamp could now look current.
    for (auto& slot : slots_) slot.stamp = 0;
    generation_ = 1;
  }
}

}  // namespace coilwalk::detail
