// coilwalk/src/pivot.cpp: the pivot chain, its thermalization and its self-avoidance tests.
#include "coilwalk/pivot.hpp"

#include <array>
#include <limits>

#include "sides_apart.hpp"
#include "support/interrupt.hpp"

namespace coilwalk {

namespace detail {

namespace {

// A point's coordinates as unsigned values, which wrap.
std::array<std::uint32_t, 3> wrapping(LatticePoint p) {
  return {static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y),
          static_cast<std::uint32_t>(p.z)};
}

LatticePoint from_wrapping(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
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

// A signed permutation about a pivot point: coordinate r of the image of q is
// pivot[r] + sign[r] (q[source[r]] - pivot[source[r]]), wrapping, computed as
// (q[source[r]] ^ negate[r]) + offset[r]: negating is flipping the bits and adding one.
class PivotMap {
 public:
  PivotMap(const SymmetryMatrix& m, LatticePoint pivot) {
    const auto p = wrapping(pivot);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const std::int32_t e = m.m[r * 3 + c];
        if (e == 0) continue;
        source_[r] = c;
        negate_[r] = e < 0 ? ~0u : 0u;
        offset_[r] = e < 0 ? p[r] + p[c] + 1u : p[r] - p[c];
      }
    }
  }

  LatticePoint operator()(LatticePoint q) const {
    const auto c = wrapping(q);
    return from_wrapping((c[source_[0]] ^ negate_[0]) + offset_[0],
                         (c[source_[1]] ^ negate_[1]) + offset_[1],
                         (c[source_[2]] ^ negate_[2]) + offset_[2]);
  }

  // Replaces every point of [first, last) by its image.
  void move(LatticePoint* first, LatticePoint* last) const {
    switch (source_[0] * 9 + source_[1] * 3 + source_[2]) {
      case 0 * 9 + 1 * 3 + 2:
        return move_points<0, 1, 2>(first, last, negate_, offset_);
      case 0 * 9 + 2 * 3 + 1:
        return move_points<0, 2, 1>(first, last, negate_, offset_);
      case 1 * 9 + 0 * 3 + 2:
        return move_points<1, 0, 2>(first, last, negate_, offset_);
      case 1 * 9 + 2 * 3 + 0:
        return move_points<1, 2, 0>(first, last, negate_, offset_);
      case 2 * 9 + 0 * 3 + 1:
        return move_points<2, 0, 1>(first, last, negate_, offset_);
      default:
        return move_points<2, 1, 0>(first, last, negate_, offset_);
    }
  }

 private:
  std::array<int, 3> source_{};
  std::array<std::uint32_t, 3> negate_{};  // all ones to negate, 0 to keep
  std::array<std::uint32_t, 3> offset_{};
};

// The pivot stays and no other point can land on it, and each side is self-avoiding already
// (the map is one to one): so the moved walk is self-avoiding when no point before the pivot
// meets a moved point after it.
template <class L>
bool avoids(const Walk& walk, std::size_t k, const PivotMap& map, PointSet& seen) {
  const std::size_t fixed = k;
  const std::size_t moved = walk.size() - 1 - k;
  auto fixed_side = [&](std::size_t d) { return walk[k - d]; };
  auto moved_side = [&](std::size_t d) { return map(walk[k + d]); };
  return fixed <= moved ? sides_apart<L>(fixed_side, fixed, moved_side, moved, seen)
                        : sides_apart<L>(moved_side, moved, fixed_side, fixed, seen);
}

}  // namespace

template <class L>
bool pivot_move(PivotChain<L>& chain, std::size_t k, const SymmetryMatrix& m) {
  // Tested before anything moves, so that a rejected move writes nothing.
  Walk& walk = chain.walk;
  const PivotMap map(m, walk[k]);
  if (!avoids<L>(walk, k, map, chain.seen)) return false;
  map.move(walk.data() + k + 1, walk.data() + walk.size());
  return true;
}

}  // namespace detail

namespace {

// A straight line along v[0]; on the diamond lattice steps alternate between v[1] and v[0],
// since v[0] from an even site and -v[0] from the next would go straight back.
template <class L>
Walk initial_walk(L lattice, std::uint32_t length) {
  support::check_capacity(length, sizeof(LatticePoint));
  Walk walk(length, LatticePoint{0, 0, 0});
  for (std::uint32_t i = 1; i < length; ++i) {
    walk[i] = neighbour(lattice, walk[i - 1], L::ALTERNATING ? i % 2 : 0);
  }
  return walk;
}

}  // namespace

template <class L>
PivotChain<L> new_pivot_chain(L lattice, std::uint32_t length, RngHandle rng,
                              std::uint32_t thermalization_factor,
                              std::uint32_t autocorrelation_factor) {
  PivotChain<L> chain{
      L::GROUP,          0.0, autocorrelation_factor, std::move(rng), initial_walk(lattice, length),
      detail::PointSet{}};
  const std::uint32_t total = length * thermalization_factor;  // wraps modulo 2^32
  std::uint32_t failures = 0;   // read as signed below; wraps like the signed count it stands for
  support::InterruptPoll poll;  // a long chain thermalizes for minutes
  for (std::uint32_t done = 0; done < total; ++done) {
    while (!try_pivot(chain)) {
      ++failures;
      poll.tick();
    }
    poll.tick();
  }
  chain.success_ratio =
      static_cast<double>(total) / static_cast<double>(static_cast<std::int32_t>(failures));
  return chain;
}

template <class L>
bool try_pivot(PivotChain<L>& chain) {
  // The pivot's draw comes first, then the element's; an empty walk has no pivot either.
  const auto n = static_cast<std::uint32_t>(chain.walk.size());
  const std::uint32_t k = chain.rng.gen_range(0, n == 0 ? 0 : n - 1);
  const SymmetryMatrix m = random_element(chain.group, chain.rng);
  return detail::pivot_move(chain, k, m);
}

template <class L>
std::uint32_t attempts_per_sample(const PivotChain<L>& chain) {
  // A thermalization without failures says nothing about the acceptance; the literal product
  // would make 4294967295 attempts per sample.
  if (chain.success_ratio == std::numeric_limits<double>::infinity()) {
    return chain.autocorrelation_factor;
  }
  const double x = static_cast<double>(chain.autocorrelation_factor) * chain.success_ratio;
  if (!(x > 0.0)) return 0;  // NaN too
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

template <class L>
const Walk& next_sample(PivotChain<L>& chain) {
  const std::uint32_t attempts = attempts_per_sample(chain);
  // The sampling loop checks between samples; a sample of many attempts checks on its own.
  support::InterruptPoll poll(1024);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    try_pivot(chain);
    poll.tick();
  }
  return chain.walk;
}

#define COILWALK_DEFINE_PIVOT(L)                                                        \
  template PivotChain<L> new_pivot_chain<L>(L, std::uint32_t, RngHandle, std::uint32_t, \
                                            std::uint32_t);                             \
  template bool try_pivot<L>(PivotChain<L>&);                                           \
  template std::uint32_t attempts_per_sample<L>(const PivotChain<L>&);                  \
  template const Walk& next_sample<L>(PivotChain<L>&);                                  \
  namespace detail {                                                                    \
  template bool pivot_move<L>(PivotChain<L>&, std::size_t, const SymmetryMatrix&);      \
  }
COILWALK_FOR_EACH_LATTICE(COILWALK_DEFINE_PIVOT)
#undef COILWALK_DEFINE_PIVOT

}  // namespace coilwalk
