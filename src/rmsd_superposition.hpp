// rmsd_superposition.hpp: a block's superpositions onto a structure as they stand between the
// stages, which the passes over the blocks (rmsd_kernels.hpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rmsd.hpp"

namespace karvel {
namespace detail {

// The models of a block, scored side by side, one vector lane each.
inline constexpr std::size_t LANES = MODEL_LANES;
// How many blocks have their roots found together at most, so that their divisions overlap: ten
// blocks take 40 models (a protein's NMR ensemble in one group; eight were 10-20% slower on 38).
// Each block's state lies on `min_rmsd`'s stack, which must leave room in the smallest thread
// stack Python allows (32 KiB): sixteen blocks' state overflowed it.
inline constexpr std::size_t ROOT_BLOCKS = 10;

using Matrix4 = double[4][4];

// Newton's root counts as simple when the polynomial's slope there, with K scaled so that lambda
// lies in [1, 11), is at least this times lambda^3: the slope is the product of lambda's gaps to
// the three other eigenvalues, so this asks for a gap of about 2% of lambda.
inline constexpr double SIMPLE_ROOT_SLOPE = 0.1;
// A lane's deviation is at least E - 2 lambda_N - BOUND_MARGIN E, lambda_N Newton's last iterate
// scaled back, where its root is simple (the argument is in rmsd_superposition.cpp).
inline constexpr double BOUND_MARGIN = 1e-3;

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
  // E - 2 lambda_N - BOUND_MARGIN E where the root is simple and that is finite, else -infinity;
  // not set in solved lanes.
  double bound[LANES];
};

// Where entry (i, j) of K, i <= j, stands in `Superpositions::k`.
constexpr int key_index(int i, int j) { return i * 4 - i * (i + 1) / 2 + j; }

// The points that `min_rmsd` centres into a buffer on its stack at most (3 KiB; protein chains
// of interest are shorter); the structure's centred coordinates are the same in every block. A
// longer structure is centred in each block's pass.
inline constexpr std::size_t CENTRED_ON_STACK = 128;

// `min_rmsd`, with the structure centred into `buffer` where it holds as many points, and in each
// block's pass otherwise. The same bits either way.
double min_rmsd_in(const GroundTruth& ground_truth, std::span<const Point> structure,
                   std::span<Point> buffer);

}  // namespace detail
}  // namespace karvel
