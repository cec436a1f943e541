// coilwalk/src/symmetry_group.cpp: compile-time checks that the group tables are sound.
#include "coilwalk/symmetry_group.hpp"

namespace coilwalk {

namespace {

// One nonzero entry, 1 or -1, in every row and every column: then M^T undoes M exactly.
constexpr bool is_signed_permutation(const SymmetryMatrix& a) {
  for (int i = 0; i < 3; ++i) {
    int in_row = 0;
    int in_column = 0;
    for (int j = 0; j < 3; ++j) {
      const std::int32_t r = a.m[i * 3 + j];
      const std::int32_t c = a.m[j * 3 + i];
      if (r < -1 || r > 1 || c < -1 || c > 1) return false;
      in_row += r != 0;
      in_column += c != 0;
    }
    if (in_row != 1 || in_column != 1) return false;
  }
  return true;
}

template <std::size_t G>
constexpr bool all_signed_permutations(const SymmetryGroup<G>& group) {
  for (const auto& m : group) {
    if (!is_signed_permutation(m)) return false;
  }
  return group[0] == detail::IDENTITY;
}

static_assert(all_signed_permutations(TETRAHEDRAL_GROUP));
static_assert(all_signed_permutations(OCTAHEDRAL_GROUP));

}  // namespace

}  // namespace coilwalk
