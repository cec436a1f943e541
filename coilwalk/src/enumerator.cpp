// coilwalk/src/enumerator.cpp: the depth-first walk enumerator with its explicit stack.
#include "coilwalk/enumerator.hpp"

#include <algorithm>

namespace coilwalk {

template <class L>
WalkEnumerator<L>::WalkEnumerator(L lattice_tag, std::uint32_t target_length_)
    : walk(), stack(), lattice(lattice_tag), target_length(target_length_), done(false) {
  walk.reserve(1);
  stack.push_back(Visit{LatticePoint{0, 0, 0}});
  // No walk has 0 points: the first step already places the origin.
  if (target_length == 0) done = true;
}

template <class L>
const Walk* next_walk(WalkEnumerator<L>& e) {
  if (e.done) return nullptr;
  for (;;) {
    if (e.stack.empty()) {
      e.done = true;
      return nullptr;
    }
    const EnumeratorStep step = e.stack.back();
    e.stack.pop_back();
    const Visit* visit = std::get_if<Visit>(&step);
    if (visit == nullptr) {
      if (!e.walk.empty()) e.walk.pop_back();
      continue;
    }
    const LatticePoint p = visit->point;
    e.walk.push_back(p);
    e.stack.push_back(Backtrack{});
    // A repeated point is taken off by the Backtrack just pushed, and nothing below it is tried.
    if (std::find(e.walk.begin(), e.walk.end() - 1, p) != e.walk.end() - 1) continue;
    if (e.walk.size() == e.target_length) return &e.walk;
    // Pushed in table order, so the last neighbour is explored first.
    for (const LatticePoint& q : neighbours(e.lattice, p)) e.stack.push_back(Visit{q});
  }
}

#define COILWALK_DEFINE_ENUMERATOR(L) \
  template struct WalkEnumerator<L>;  \
  template const Walk* next_walk<L>(WalkEnumerator<L>&);
COILWALK_FOR_EACH_LATTICE(COILWALK_DEFINE_ENUMERATOR)
#undef COILWALK_DEFINE_ENUMERATOR

}  // namespace coilwalk
