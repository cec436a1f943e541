// coilwalk/src/pivot.cpp: the pivot chain, its thermalization and its self-avoidance tests.
#include "coilwalk/pivot.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "support/interrupt.hpp"

namespace coilwalk {

namespace detail {

PointSet::PointSet() {
  std::random_device device;
  key_ = (static_cast<std::uint64_t>(device()) << 32) | device();
}

void PointSet::reset(std::size_t count) {
  // Keep the load at most one half, so that probes stay short.
  std::size_t capacity = 16;
  int bits = 4;
  while (capacity < 2 * count) {
    capacity *= 2;
    ++bits;
  }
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

bool self_avoiding_pairwise(const Walk& walk) {
  for (std::size_t i = 0; i < walk.size(); ++i) {
    for (std::size_t j = i + 1; j < walk.size(); ++j) {
      if (walk[i] == walk[j]) return false;
    }
  }
  return true;
}

bool self_avoiding_from(const Walk& walk, std::size_t pivot, PointSet& seen) {
  const std::size_t n = walk.size();
  if (n == 0) return true;
  seen.reset(n);
  // Points pivot, pivot + 1, pivot - 1, pivot + 2, ...: every point goes in once.
  if (!seen.insert(walk[pivot])) return false;
  for (std::size_t d = 1; d <= pivot || pivot + d < n; ++d) {
    if (pivot + d < n && !seen.insert(walk[pivot + d])) return false;
    if (d <= pivot && !seen.insert(walk[pivot - d])) return false;
  }
  return true;
}

namespace {

// A signed permutation as the source coordinate and the sign of each output coordinate: three
// loads and three conditional negations per point instead of nine products.
struct Permutation {
  std::array<int, 3> source;
  std::array<std::uint32_t, 3> negate;  // all ones to negate, 0 to keep

  static Permutation of(const SymmetryMatrix& m, bool transpose) {
    Permutation p{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const std::int32_t e = transpose ? m.m[c * 3 + r] : m.m[r * 3 + c];
        if (e != 0) {
          p.source[r] = c;
          p.negate[r] = e < 0 ? ~0u : 0u;
        }
      }
    }
    return p;
  }

  // pivot + P (q - pivot), wrapping: (v ^ mask) - mask negates v modulo 2^32 when mask is ~0.
  void move(Walk& walk, std::size_t from, LatticePoint pivot) const {
    for (std::size_t i = from; i < walk.size(); ++i) {
      const std::uint32_t d[3] = {
          static_cast<std::uint32_t>(walk[i].x) - static_cast<std::uint32_t>(pivot.x),
          static_cast<std::uint32_t>(walk[i].y) - static_cast<std::uint32_t>(pivot.y),
          static_cast<std::uint32_t>(walk[i].z) - static_cast<std::uint32_t>(pivot.z)};
      const std::uint32_t x = (d[source[0]] ^ negate[0]) - negate[0];
      const std::uint32_t y = (d[source[1]] ^ negate[1]) - negate[1];
      const std::uint32_t z = (d[source[2]] ^ negate[2]) - negate[2];
      walk[i] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(pivot.x) + x),
                 static_cast<std::int32_t>(static_cast<std::uint32_t>(pivot.y) + y),
                 static_cast<std::int32_t>(static_cast<std::uint32_t>(pivot.z) + z)};
    }
  }
};

}  // namespace

template <std::size_t G>
bool pivot_move(PivotChain<G>& chain, std::size_t k, const SymmetryMatrix& m) {
  Walk& walk = chain.walk;
  const std::size_t n = walk.size();
  const LatticePoint pivot = walk[k];
  Permutation::of(m, false).move(walk, k + 1, pivot);
  const bool passed = n < PIVOT_SET_TEST_FROM ? self_avoiding_pairwise(walk)
                                              : self_avoiding_from(walk, k, chain.seen);
  if (passed) return true;
  // M^T inverts M exactly, also modulo 2^32, so no copy of the walk is needed to undo.
  Permutation::of(m, true).move(walk, k + 1, pivot);
  return false;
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
PivotChain<L::GROUP_SIZE> new_pivot_chain(L lattice, std::uint32_t length, RngHandle rng,
                                          std::uint32_t thermalization_factor,
                                          std::uint32_t autocorrelation_factor) {
  PivotChain<L::GROUP_SIZE> chain{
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

template <std::size_t G>
bool try_pivot(PivotChain<G>& chain) {
  // The pivot's draw comes first, then the element's; an empty walk has no pivot either.
  const auto n = static_cast<std::uint32_t>(chain.walk.size());
  const std::uint32_t k = chain.rng.gen_range(0, n == 0 ? 0 : n - 1);
  const SymmetryMatrix m = random_element(chain.group, chain.rng);
  return detail::pivot_move(chain, k, m);
}

template <std::size_t G>
std::uint32_t attempts_per_sample(const PivotChain<G>& chain) {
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

template <std::size_t G>
const Walk& next_sample(PivotChain<G>& chain) {
  const std::uint32_t attempts = attempts_per_sample(chain);
  // The sampling loop checks between samples; a sample of many attempts checks on its own.
  support::InterruptPoll poll(1024);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    try_pivot(chain);
    poll.tick();
  }
  return chain.walk;
}

#define COILWALK_DEFINE_PIVOT(L)                                                     \
  template PivotChain<L::GROUP_SIZE> new_pivot_chain<L>(L, std::uint32_t, RngHandle, \
                                                        std::uint32_t, std::uint32_t);
COILWALK_DEFINE_PIVOT(Tetrahedral)
COILWALK_DEFINE_PIVOT(Fcc)
COILWALK_DEFINE_PIVOT(Bcc)
COILWALK_DEFINE_PIVOT(Cubic)
#undef COILWALK_DEFINE_PIVOT

#define COILWALK_DEFINE_GROUP(G)                                                   \
  template bool try_pivot<G>(PivotChain<G>&);                                      \
  template std::uint32_t attempts_per_sample<G>(const PivotChain<G>&);             \
  template const Walk& next_sample<G>(PivotChain<G>&);                             \
  namespace detail {                                                               \
  template bool pivot_move<G>(PivotChain<G>&, std::size_t, const SymmetryMatrix&); \
  }
COILWALK_DEFINE_GROUP(24)
COILWALK_DEFINE_GROUP(48)
#undef COILWALK_DEFINE_GROUP

}  // namespace coilwalk
