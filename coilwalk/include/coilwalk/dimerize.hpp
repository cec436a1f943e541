// coilwalk/dimerize.hpp: uniformly random self-avoiding walks, made by dimerization.
#pragma once

#include <cstdint>

#include "coilwalk/lattice.hpp"
#include "coilwalk/point.hpp"

namespace coilwalk {

// Walks of at most this many points are drawn whole; longer ones are dimerized from two halves.
inline constexpr std::uint32_t DIMERIZE_SHORT_LIMIT = 50;

namespace detail {

// dimerize_walk with another limit for the short branch (at least 3, so that halves shrink);
// tests use it to reach the join with small walks.
template <class L>
Walk dimerize_walk(L lattice, std::uint32_t n, std::uint32_t short_limit);

#define COILWALK_DECLARE_DIMERIZE(L) \
  extern template Walk dimerize_walk<L>(L, std::uint32_t, std::uint32_t);
COILWALK_FOR_EACH_LATTICE(COILWALK_DECLARE_DIMERIZE)
#undef COILWALK_DECLARE_DIMERIZE

}  // namespace detail

// A uniformly random self-avoiding walk of n points from the origin, drawn with the calling
// thread's generator. Aborts with "capacity overflow" past MAX_WALK_POINTS. The caller owns it.
template <class L>
Walk dimerize_walk(L lattice, std::uint32_t n) {
  return detail::dimerize_walk(lattice, n, DIMERIZE_SHORT_LIMIT);
}

}  // namespace coilwalk
