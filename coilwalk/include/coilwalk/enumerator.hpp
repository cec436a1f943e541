// coilwalk/enumerator.hpp: the depth-first enumerator of all self-avoiding walks of n points.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "coilwalk/lattice.hpp"
#include "coilwalk/point.hpp"

namespace coilwalk {

// Append this point to the walk.
struct Visit {
  LatticePoint point;
};

// Take the last point off the walk.
struct Backtrack {};

// One pending step of the enumeration.
using EnumeratorStep = std::variant<Visit, Backtrack>;

// The enumerator's state: the current prefix and the stack of pending steps (last in, first out).
// Walks come out in descending lexicographic order of their step indices (k_1, ..., k_(n-1)).
template <class L>
struct WalkEnumerator {
  // A fresh enumerator of the walks of `target_length` points; with 0 points it yields nothing.
  WalkEnumerator(L lattice_tag, std::uint32_t target_length);

  Walk walk;
  std::vector<EnumeratorStep> stack;
  L lattice;
  std::uint32_t target_length;
  bool done;
};

// The next walk, or nullptr once every walk was yielded (and on every later call). The walk is
// the enumerator's own and stays valid until the next call; copy it to keep it.
template <class L>
const Walk* next_walk(WalkEnumerator<L>& enumerator);

#define COILWALK_DECLARE_ENUMERATOR(L)      \
  extern template struct WalkEnumerator<L>; \
  extern template const Walk* next_walk<L>(WalkEnumerator<L>&);
COILWALK_FOR_EACH_LATTICE(COILWALK_DECLARE_ENUMERATOR)
#undef COILWALK_DECLARE_ENUMERATOR

}  // namespace coilwalk
