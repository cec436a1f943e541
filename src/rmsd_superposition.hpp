// rmsd_superposition.hpp: one model's superposition onto a structure as it stands between the
// stages of its block, which the passes over the block (rmsd_kernels.hpp) share.
#pragma once

#include <cstddef>

#include "rmsd.hpp"

namespace karvel {
namespace detail {

// The models of a block, scored side by side, one vector lane each.
inline constexpr std::size_t LANES = MODEL_LANES;

using Matrix4 = double[4][4];

// One model's superposition between the stages of its block: prepared alone, Newton's root
// found for the whole block at once, finished alone.
struct Superposition {
  bool solved;    // the deviation is known without the root
  double result;  // then
  double e;       // the sum of both structures' squared centred coordinates
  // K is built from s, the correlation divided by 2^exponent (exactly).
  int exponent;
  Matrix4 k;          // Horn's matrix of s
  double c0, c1, c2;  // det(lambda I - K) = lambda^4 + c2 lambda^2 + c1 lambda + c0
  double lower;       // the largest entry of s, a lower bound of the root
  double lambda;      // an upper bound of the root, then the root
  double slope;       // the polynomial's slope at lambda, not positive where it is no simple root
};

}  // namespace detail
}  // namespace karvel
