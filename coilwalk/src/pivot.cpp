// coilwalk/src/pivot.cpp: the pivot chain, its thermalization and its self-avoidance tests.
#include "coilwalk/pivot.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "packed_sides.hpp"
#include "pivot_map.hpp"
#include "sides_apart.hpp"
#include "support/interrupt.hpp"

namespace coilwalk {

namespace detail {

namespace {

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

// Walks up to this many points take the packed test, longer ones the hashed test: the packed
// test's comparisons grow as the product of the sides' lengths. pivot_attempt_with in
// bench/coilwalk_bench.cpp, ns per attempt, hashed / packed (2.0 GHz Xeon, medians; the machine
// was shared and the figures are good to some 15%):
//   n            10       20       32       48       64       80       96       128
//   tetrahedral  145/126  220/174  290/216  372/354  455/458  454/504  530/722  696/952
//   fcc          164/138  245/163  322/267  410/346  518/444  560/620  646/665  756/1165
//   bcc          168/180  226/194  291/252  384/360  546/452  624/572  832/750  965/1114
//   cubic        121/138  198/148  339/202  442/334  380/440  466/498  556/672  547/772
// and on one chain alternating between the tests, which is steadier, the packed test took
// 0.77-0.89 of the hashed one's time at 20, 0.89-0.93 at 64, 0.94-1.04 at 80 and 0.87-1.12 at 96.
constexpr std::size_t PACKED_MAX_POINTS = 64;
static_assert(PACKED_MAX_POINTS <= PACKED_CAPACITY && PACKED_MAX_POINTS <= PackedWalk::CAPACITY);

}  // namespace

template <class L>
bool pivot_move(PivotChain<L>& chain, std::size_t k, const SymmetryMatrix& m, SidesTest test) {
  // Tested before anything moves, so that a rejected move writes nothing.
  Walk& walk = chain.walk;
  const std::size_t n = walk.size();
  const PivotMap map(m, walk[k]);
  if (test == SidesTest::automatic) {
    test = n <= PACKED_MAX_POINTS ? SidesTest::packed : SidesTest::hashed;
  }
  if (test == SidesTest::packed && n <= PACKED_CAPACITY) {
    const Packed verdict = packed_pivot_move(walk.data(), n, k, map);
    if (verdict != Packed::unpackable) return verdict == Packed::apart;
  }
  if (!avoids<L>(walk, k, map, chain.seen)) return false;
  map.move(walk.data() + k + 1, walk.data() + n);
  return true;
}

// The shapes of L's own group, for the packed runs.
template <class L>
constexpr std::array<MapShape, L::GROUP_SIZE> SHAPES = map_shapes(L::GROUP);

template <class L>
void run_attempts(PivotChain<L>& chain, std::uint32_t attempts, Attempts how) {
  const std::size_t n = chain.walk.size();
  // The shapes are L's group's, and the packed walk takes walks of bounded steps near the origin
  // (every walk this library makes): others make their attempts one by one.
  const bool packable = n >= PackedWalk::MIN_POINTS && PackedWalk::takes(chain.walk) &&
                        std::memcmp(chain.group.data(), L::GROUP.data(), sizeof L::GROUP) == 0;
  // The packed runs win at every length they take: sample_attempts against pivot_attempt in
  // bench/coilwalk_bench.cpp, ns per attempt at 20 points 81-105 against 150-275, at 64 points
  // 127-166 against 294-354 (AVX2, the machine shared).
  if (how == Attempts::automatic) {
    how = n <= PACKED_MAX_POINTS ? Attempts::packed : Attempts::one_by_one;
  }
  // The sampling loop checks between samples; a sample of many attempts checks on its own.
  support::InterruptPoll poll(1024);
  if (how == Attempts::one_by_one || !packable) {
    for (std::uint32_t i = 0; i < attempts; ++i) {
      try_pivot(chain);
      poll.tick();
    }
    return;
  }
  const PackedWidth width = how == Attempts::packed ? PackedWidth::best : PackedWidth::baseline;
  PackedWalk packed;
  packed.load(chain.walk, width);
  // The walk and the generator are handed back however the run ends, an interruption included.
  struct HandBack {
    const PackedWalk& packed;
    Walk& walk;
    ~HandBack() { packed.store(walk); }
  } hand_back{packed, chain.walk};
  LocalDraws draws(chain.rng);
  const auto last = static_cast<std::uint32_t>(n - 1);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    // try_pivot's draws, in its order.
    const std::uint32_t k = draws.gen_range(0, last);
    const std::uint32_t g = draws.gen_range(0, static_cast<std::uint32_t>(L::GROUP_SIZE));
    packed.move(k, SHAPES<L>[g]);
    // The host's check may run code that draws from this thread's generator.
    poll.tick([&] { draws.give_back(); }, [&] { draws.take(); });
  }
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
  detail::run_attempts(chain, attempts_per_sample(chain));
  return chain.walk;
}

#define COILWALK_DEFINE_PIVOT(L)                                                              \
  template PivotChain<L> new_pivot_chain<L>(L, std::uint32_t, RngHandle, std::uint32_t,       \
                                            std::uint32_t);                                   \
  template bool try_pivot<L>(PivotChain<L>&);                                                 \
  template std::uint32_t attempts_per_sample<L>(const PivotChain<L>&);                        \
  template const Walk& next_sample<L>(PivotChain<L>&);                                        \
  namespace detail {                                                                          \
  template bool pivot_move<L>(PivotChain<L>&, std::size_t, const SymmetryMatrix&, SidesTest); \
  template void run_attempts<L>(PivotChain<L>&, std::uint32_t, Attempts);                     \
  }
COILWALK_FOR_EACH_LATTICE(COILWALK_DEFINE_PIVOT)
#undef COILWALK_DEFINE_PIVOT

}  // namespace coilwalk
