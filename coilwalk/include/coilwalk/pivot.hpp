// coilwalk/pivot.hpp: the pivot Markov chain on self-avoiding walks of a fixed length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coilwalk/lattice.hpp"
#include "coilwalk/point.hpp"
#include "coilwalk/point_set.hpp"
#include "coilwalk/random.hpp"
#include "coilwalk/symmetry_group.hpp"

namespace coilwalk {

// The chain's state on lattice L. `walk` is always self-avoiding, from the origin, of the
// constructor's length. Members are released in reverse order: the walk first, then the generator
// handle.
template <class L>
struct PivotChain {
  SymmetryGroup<L::GROUP_SIZE> group;
  // Successful over failed pivots of the thermalization (+inf without failures, NaN without
  // pivots); fixed once built.
  double success_ratio = 0.0;
  std::uint32_t autocorrelation_factor = 0;
  RngHandle rng;
  Walk walk;
  detail::PointSet seen;  // scratch of the move test, reused by every attempt
};

// A chain of `length` points on `lattice`, started from a straight line (a zigzag on the diamond
// lattice) and thermalized by length * thermalization_factor (mod 2^32) successful pivots. Takes
// over `rng`. Aborts with "capacity overflow" past MAX_WALK_POINTS, and with "cannot sample empty
// range" for one point and a thermalization_factor of at least 1.
template <class L>
PivotChain<L> new_pivot_chain(L lattice, std::uint32_t length, RngHandle rng,
                              std::uint32_t thermalization_factor,
                              std::uint32_t autocorrelation_factor);

// One pivot move: draws the pivot index from [0, n - 1), then the group element; keeps the moved
// walk when it is self-avoiding (true); otherwise the walk is left untouched (false).
template <class L>
bool try_pivot(PivotChain<L>& chain);

// The pivot attempts made per sample: autocorrelation_factor * success_ratio truncated to uint32
// (NaN and negatives give 0); without any failed thermalization pivot, autocorrelation_factor.
template <class L>
std::uint32_t attempts_per_sample(const PivotChain<L>& chain);

// Advances the chain by attempts_per_sample attempts; returns its walk, valid until the chain
// changes. Call it before every sample, the first included.
template <class L>
const Walk& next_sample(PivotChain<L>& chain);

namespace detail {

// Which self-avoidance test a pivot move runs; both give the same verdicts. `automatic` chooses
// by the walk's length; the others force one, for tests and benchmarks (the packed one still
// hands a walk it cannot take to the hashed one).
enum class SidesTest { automatic, hashed, packed };

// The pivot move with a given pivot index k < n - 1 and element m, without drawing anything.
template <class L>
bool pivot_move(PivotChain<L>& chain, std::size_t k, const SymmetryMatrix& m,
                SidesTest test = SidesTest::automatic);

// How next_sample makes its attempts, all with the same draws and walks: `automatic` by the
// walk's length; `packed` on a packed copy of the walk handed back at the end (the widest
// vectors the CPU has; `packed_baseline` those of every CPU); `one_by_one` a try_pivot each.
enum class Attempts { automatic, packed, packed_baseline, one_by_one };

template <class L>
void run_attempts(PivotChain<L>& chain, std::uint32_t attempts, Attempts how = Attempts::automatic);

}  // namespace detail

#define COILWALK_DECLARE_PIVOT(L)                                                              \
  extern template PivotChain<L> new_pivot_chain<L>(L, std::uint32_t, RngHandle, std::uint32_t, \
                                                   std::uint32_t);                             \
  extern template bool try_pivot<L>(PivotChain<L>&);                                           \
  extern template std::uint32_t attempts_per_sample<L>(const PivotChain<L>&);                  \
  extern template const Walk& next_sample<L>(PivotChain<L>&);                                  \
  namespace detail {                                                                           \
  extern template bool pivot_move<L>(PivotChain<L>&, std::size_t, const SymmetryMatrix&,       \
                                     SidesTest);                                               \
  extern template void run_attempts<L>(PivotChain<L>&, std::uint32_t, Attempts);               \
  }
COILWALK_FOR_EACH_LATTICE(COILWALK_DECLARE_PIVOT)
#undef COILWALK_DECLARE_PIVOT

}  // namespace coilwalk
