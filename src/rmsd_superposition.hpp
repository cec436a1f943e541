// rmsd_superposition.hpp: a block's superpositions onto a structure as they stand between the
// stages, which the passes over the blocks (rmsd_kernels.hpp) share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rmsd.hpp"

namespace karvel {
namespace detail {

// The models of a block, scored side by side, one vector lane each.
inline constexpr std::size_t LANES = MODEL_LANES;
// How many blocks have their roots found together at most, so that their divisions overlap.
inline constexpr std::size_t ROOT_BLOCKS = 16;

using Matrix4 = double[4][4];

// The superpositions of a block's models, one lane each: prepared and their roots found for all
// lanes at once, finished one model at a time.
struct alignas(LANES * sizeof(double)) Superpositions {
  // All bits set in a lane whose deviation is known without the root (then `result`), none where
  // its root is to be found.
  std::int64_t solved[LANES];
  double result[LANES];
  double e[LANES];  // the sum of both structures' squared centred coordinates
  // K is built from s, the correlation times down = 2^-exponent (exactly); up = 2^exponent.
  double down[LANES];
  double up[LANES];
  double k[10][LANES];  // Horn's matrix of s, its upper triangle row by row: 00 01 02 03 11 ...
  // det(lambda I - K) = lambda^4 + c2 lambda^2 + c1 lambda + c0; zero in solved lanes.
  double c0[LANES], c1[LANES], c2[LANES];
  double lower[LANES];   // the largest entry of s, a lower bound of the root
  double lambda[LANES];  // an upper bound of the root, then the root
  double slope[LANES];  // the polynomial's slope at lambda, not positive where it is no simple root
};

// Where entry (i, j) of K, i <= j, stands in `Superpositions::k`.
constexpr int key_index(int i, int j) { return i * 4 - i * (i + 1) / 2 + j; }

}  // namespace detail
}  // namespace karvel
