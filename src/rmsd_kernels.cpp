// rmsd_kernels.cpp: the passes over a block's models, one vector lane each, written once for
// any vector width and built for the baseline's two lanes and for AVX2's four, and the choice
// between the two at run time.
#include "rmsd_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <support/panic.hpp>

namespace karvel {
namespace detail {

namespace {

constexpr double POSITIVE_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double NEWTON_STEP_TOLERANCE = 1e-7;
constexpr int NEWTON_STEPS = 50;

// W doubles side by side, one model each.
template <std::size_t W>
struct VectorOf;
template <>
struct VectorOf<2> {
  using type = double __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct VectorOf<4> {
  using type = double __attribute__((vector_size(4 * sizeof(double))));
};
template <std::size_t W>
using Vector = typename VectorOf<W>::type;
// Their comparison results: all bits set in a lane where true.
template <std::size_t W>
struct MaskOf;
template <>
struct MaskOf<2> {
  using type = std::int64_t __attribute__((vector_size(2 * sizeof(std::int64_t))));
};
template <>
struct MaskOf<4> {
  using type = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));
};
template <std::size_t W>
using Mask = typename MaskOf<W>::type;

// Two doubles, the width of the baseline's vector registers.
constexpr std::size_t HALF = 2;

// a where the mask is set, b elsewhere, through bits: the baseline has no blend instruction.
template <std::size_t W>
[[gnu::always_inline]] inline void select(const Mask<W>& mask, const Vector<W>& a,
                                          const Vector<W>& b, Vector<W>& out) {
  using M = Mask<W>;
  out = reinterpret_cast<Vector<W>>((mask & reinterpret_cast<M>(a)) |
                                    (~mask & reinterpret_cast<M>(b)));
}

// The helpers take their vectors by reference: a vector wider than the baseline's registers must
// not cross a call, and they are always inlined.
template <std::size_t W>
[[gnu::always_inline]] inline void splat(double x, Vector<W>& v) {
  if constexpr (W == 2) {
    v = Vector<W>{x, x};
  } else {
    v = Vector<W>{x, x, x, x};
  }
}

// Copied, not cast: the blocks are aligned only as doubles are.
template <std::size_t W, typename T, typename Lanes>
[[gnu::always_inline]] inline void load(const T* p, Lanes& v) {
  static_assert(sizeof v == W * sizeof(T));
  std::memcpy(&v, p, sizeof v);
}

template <std::size_t W, typename Lanes, typename T>
[[gnu::always_inline]] inline void store(const Lanes& v, T* p) {
  static_assert(sizeof v == W * sizeof(T));
  std::memcpy(p, &v, sizeof v);
}

// Whether any lane of the mask is set.
template <std::size_t W>
[[gnu::always_inline]] inline bool any(const Mask<W>& mask) {
#if defined(__x86_64__)
  // The lanes' sign bits at once: the masks have all bits or none set.
  int signs;
  if constexpr (W == 2) {
    asm("movmskpd %1, %0" : "=r"(signs) : "x"(mask));
  } else {
    asm("vmovmskpd %1, %0" : "=r"(signs) : "x"(mask));
  }
  return signs != 0;
#else
  std::int64_t out = 0;
  for (std::size_t lane = 0; lane < W; ++lane) out |= mask[lane];
  return out != 0;
#endif
}

// |x| in every lane, by its bits.
template <std::size_t W>
[[gnu::always_inline]] inline void absolute(const Vector<W>& x, Vector<W>& out) {
  out = reinterpret_cast<Vector<W>>(reinterpret_cast<Mask<W>>(x) &
                                    std::numeric_limits<std::int64_t>::max());
}

// The square root of every lane, correctly rounded as std::sqrt is, but without the call that
// std::sqrt keeps for errno on negative input, which would make every live vector cross a call.
template <std::size_t W>
[[gnu::always_inline]] inline void square_root(const Vector<W>& x, Vector<W>& out) {
#if defined(__x86_64__)
  if constexpr (W == 2) {
    asm("sqrtpd %1, %0" : "=x"(out) : "x"(x));
  } else {
    asm("vsqrtpd %1, %0" : "=x"(out) : "x"(x));
  }
#else
  for (std::size_t lane = 0; lane < W; ++lane) out[lane] = std::sqrt(x[lane]);
#endif
}

// Newton's method on the characteristic polynomials of the models of `count` blocks, one lane
// each; every lane follows its own iterates and stops on its own, so its root does not depend on
// the others. A vector of lanes takes its steps for as long as any of its lanes moves, as it would
// alone; the vectors of all the blocks take theirs side by side, so that their divisions, each of
// which waits on the step before in its own lanes, overlap.
//
// Above the largest root the polynomial is convex, so the iterates fall monotonically onto it
// from the upper bound. A step upwards longer than the tolerance means that an iterate has jumped
// past the root, and an iterate below the lower bound one that has left for another root: both
// happen only next to a multiple root, where the value is rounding noise over a flat slope, and
// leave the root to the eigensolver (a slope of 0). The tolerance is loose since the root is
// refined afterwards (see `finish`).
template <std::size_t W>
[[gnu::always_inline]] inline void find_roots_lanes(Superpositions* blocks, std::size_t count) {
  using V = Vector<W>;
  using M = Mask<W>;
  constexpr std::size_t PER_BLOCK = LANES / W;
  // Which lanes of each vector (block and first lane) still take steps. Every vector takes part
  // in every round, its finished lanes kept by the masks: a branch on each vector's lanes would go
  // wrong about as often as lanes finish, and the rounds are few (six to eight, nearly all lanes
  // taking all of them).
  const std::size_t vectors = count * PER_BLOCK;
  M active[ROOT_BLOCKS * PER_BLOCK];
  M any_active{};
  for (std::size_t g = 0; g < vectors; ++g) {
    M solved;
    load<W>(blocks[g / PER_BLOCK].solved + g % PER_BLOCK * W, solved);
    active[g] = ~solved;
    any_active |= active[g];
  }
  for (int step = 0; step < NEWTON_STEPS && any<W>(any_active); ++step) {
    any_active = M{};
    for (std::size_t g = 0; g < vectors; ++g) {
      Superpositions& block = blocks[g / PER_BLOCK];
      const std::size_t first = g % PER_BLOCK * W;
      V c0, c1, c2, lower, lambda, slope;
      load<W>(block.c0 + first, c0);
      load<W>(block.c1 + first, c1);
      load<W>(block.c2 + first, c2);
      load<W>(block.lower + first, lower);
      load<W>(block.lambda + first, lambda);
      load<W>(block.slope + first, slope);
      const V l2 = lambda * lambda;
      const V b = (l2 + c2) * lambda;
      const V a = b + c1;
      const V s = (2.0 * l2 * lambda + b) + a;
      const V delta = (a * lambda + c0) / s;
      const V next = lambda - delta;
      const V tolerance = NEWTON_STEP_TOLERANCE * next;
      const M rising = s > 0.0;
      const M jumped = ~(next >= lower) | (-delta > tolerance);
      const M moves = active[g] & rising & ~jumped;
      V step_slope;
      select<W>(moves | ~rising, s, V{}, step_slope);
      select<W>(active[g], step_slope, slope, slope);
      select<W>(moves, next, lambda, lambda);
      store<W>(lambda, block.lambda + first);
      store<W>(slope, block.slope + first);
      active[g] = moves & (delta > tolerance);
      any_active |= active[g];
    }
  }
  // The lower bounds, as the scalar argument has them: only a simple root bounds its deviation.
  V none, top;
  splat<W>(-std::numeric_limits<double>::infinity(), none);
  splat<W>(std::numeric_limits<double>::max(), top);
  for (std::size_t g = 0; g < count * PER_BLOCK; ++g) {
    Superpositions& block = blocks[g / PER_BLOCK];
    const std::size_t first = g % PER_BLOCK * W;
    V lambda, slope, e, up;
    load<W>(block.lambda + first, lambda);
    load<W>(block.slope + first, slope);
    load<W>(block.e + first, e);
    load<W>(block.up + first, up);
    const M simple = slope >= SIMPLE_ROOT_SLOPE * (lambda * lambda * lambda);
    const V bound = (e - 2.0 * (lambda * up)) - BOUND_MARGIN * e;
    V size;
    absolute<W>(bound, size);
    V out;
    select<W>(simple & (size <= top), bound, none, out);  // not for NaN or infinities
    store<W>(out, block.bound + first);
  }
}

// Everything up to the root for models [first, first + W) of a block, one lane each, from their
// correlations m and the spreads of the structure and of the models.
//
// A lane with a NaN or infinite correlation (any NaN or infinite coordinate, or an overflow,
// leaves one, since it spoils its own centroid and so its centred coordinates) is solved as a NaN
// that ranks above every number, so that it never displaces another model's result. A lane of
// uncorrelated points (all of one structure's at its centroid) is solved as E: every rotation is
// as good. Both are had in every lane and chosen by masks.
//
// The correlation is scaled by a power of two, exactly, so that lambda lies in [1, 11): its
// largest entry is in [1, 2), lambda is at least the largest singular value and at most sqrt(3)
// |m|. (Entries beyond the normal range get a scale a factor of two off, which only moves that
// range.) The power's exponent is that of the largest entry clamped to [-1022, 1022], read from
// the bits of the largest entry clamped to [2^-1022, 2^1022].
template <std::size_t W>
[[gnu::always_inline]] inline void prepare_lanes(const double (&m)[9][LANES], double spread_p,
                                                 const double (&spread_q)[LANES],
                                                 Superpositions& out, std::size_t first) {
  using V = Vector<W>;
  using M = Mask<W>;
  // Every vector is named, none in an array: the compiler keeps arrays of vectors on the stack.
  V xx, xy, xz, yx, yy, yz, zx, zy, zz;
  load<W>(m[0] + first, xx);
  load<W>(m[1] + first, xy);
  load<W>(m[2] + first, xz);
  load<W>(m[3] + first, yx);
  load<W>(m[4] + first, yy);
  load<W>(m[5] + first, yz);
  load<W>(m[6] + first, zx);
  load<W>(m[7] + first, zy);
  load<W>(m[8] + first, zz);
  V largest = {}, top;
  splat<W>(std::numeric_limits<double>::max(), top);
  M finite = ~M{};
  const auto widen = [&](const V& x) [[gnu::always_inline]] {
    V a;
    absolute<W>(x, a);
    finite &= a <= top;                           // not for NaN or infinities
    select<W>(largest < a, a, largest, largest);  // std::max(largest, a)
  };
  widen(xx), widen(xy), widen(xz), widen(yx), widen(yy), widen(yz), widen(zx), widen(zy), widen(zz);
  V e, nan;
  load<W>(spread_q + first, e);
  splat<W>(POSITIVE_NAN, nan);
  {
    V p;
    splat<W>(spread_p, p);
    e = p + e;
  }
  const M solved = ~finite | (largest == 0.0);
  // positive(e): the hardware's NaN has its sign bit set.
  V result;
  select<W>(e == e, e, nan, result);
  select<W>(finite, result, nan, result);

  V clamped, smallest, greatest;
  splat<W>(0x1p-1022, smallest);
  splat<W>(0x1p1022, greatest);
  select<W>(largest < smallest, smallest, largest, clamped);
  select<W>(greatest < clamped, greatest, clamped, clamped);
  const M exponent_bits = reinterpret_cast<M>(clamped) & std::int64_t{0x7ff0000000000000};
  const V up = reinterpret_cast<V>(exponent_bits);
  const V down = reinterpret_cast<V>(std::int64_t{0x7fe0000000000000} - exponent_bits);
  const V zero = {};
  store<W>(solved, out.solved + first);
  store<W>(result, out.result + first);
  store<W>(e, out.e + first);
  store<W>(down, out.down + first);
  store<W>(up, out.up + first);
  V lower;
  select<W>(solved, zero, largest * down, lower);
  store<W>(lower, out.lower + first);

  V squares = {};
  for (V* x : {&xx, &xy, &xz, &yx, &yy, &yz, &zx, &zy, &zz}) {
    *x = *x * down;
    squares += *x * *x;
  }
  // det(lambda I - K) = lambda^4 + c2 lambda^2 + c1 lambda + c0; K is traceless.
  const V c2 = -2.0 * squares;
  const V c1 =
      -8.0 * ((xx * (yy * zz - yz * zy) - xy * (yx * zz - yz * zx)) + xz * (yx * zy - yy * zx));
  V out_c1, out_c2;
  select<W>(solved, zero, c1, out_c1);
  select<W>(solved, zero, c2, out_c2);
  store<W>(out_c1, out.c1 + first);
  store<W>(out_c2, out.c2 + first);
  // Both bound lambda from above: E - 2 lambda >= 0, and lambda <= s1 + s2 + s3 <= sqrt(3) |m|.
  {
    const V by_e = 0.5 * (e * down);
    V by_m;
    square_root<W>(3.0 * squares, by_m);
    V lambda, one;
    select<W>(by_m < by_e, by_m, by_e, lambda);  // std::min(by_e, by_m)
    // Solved lanes take no step: their polynomial is lambda^4, from 1.
    splat<W>(1.0, one);
    select<W>(solved, one, lambda, lambda);
    store<W>(lambda, out.lambda + first);
  }
  store<W>(zero, out.slope + first);

  // K, its lower triangle the transpose of the upper.
  const V k00 = (xx + yy) + zz;
  const V k11 = (xx - yy) - zz;
  const V k22 = (yy - xx) - zz;
  const V k33 = (zz - xx) - yy;
  const V k01 = zy - yz;
  const V k02 = xz - zx;
  const V k03 = yx - xy;
  const V k12 = xy + yx;
  const V k13 = xz + zx;
  const V k23 = yz + zy;
  store<W>(k00, out.k[key_index(0, 0)] + first);
  store<W>(k01, out.k[key_index(0, 1)] + first);
  store<W>(k02, out.k[key_index(0, 2)] + first);
  store<W>(k03, out.k[key_index(0, 3)] + first);
  store<W>(k11, out.k[key_index(1, 1)] + first);
  store<W>(k12, out.k[key_index(1, 2)] + first);
  store<W>(k13, out.k[key_index(1, 3)] + first);
  store<W>(k22, out.k[key_index(2, 2)] + first);
  store<W>(k23, out.k[key_index(2, 3)] + first);
  store<W>(k33, out.k[key_index(3, 3)] + first);
  // Laplace expansion along the first two rows: u over the column pairs (0,1) (0,2) (0,3) (1,2)
  // (1,3) (2,3) of rows 0 and 1, w of rows 2 and 3, each product of minors formed as it is added.
  const V u0 = k00 * k11 - k01 * k01, w5 = k22 * k33 - k23 * k23;
  const V u1 = k00 * k12 - k02 * k01, w4 = k12 * k33 - k23 * k13;
  const V first_pairs = u0 * w5 - u1 * w4;
  const V u2 = k00 * k13 - k03 * k01, w3 = k12 * k23 - k22 * k13;
  const V u3 = k01 * k12 - k02 * k11, w2 = k02 * k33 - k23 * k03;
  const V middle_pairs = u2 * w3 + u3 * w2;
  const V u5 = k02 * k13 - k03 * k12, w0 = k02 * k13 - k12 * k03;
  const V u4 = k01 * k13 - k03 * k11, w1 = k02 * k23 - k22 * k03;
  const V c0 = (first_pairs + middle_pairs) + (u5 * w0 - u4 * w1);
  V out_c0;
  select<W>(solved, zero, c0, out_c0);
  store<W>(out_c0, out.c0 + first);
}

// The structure's point p centred by c in every lane (x, y, z), and the models' matching point in
// their lanes of the block row at q (qx, qy, qz).
template <std::size_t W>
[[gnu::always_inline]] inline void load_point(const Point& p, const Point& c, const double* q,
                                              Vector<W>& x, Vector<W>& y, Vector<W>& z,
                                              Vector<W>& qx, Vector<W>& qy, Vector<W>& qz) {
  splat<W>(p.x - c.x, x);
  splat<W>(p.y - c.y, y);
  splat<W>(p.z - c.z, z);
  load<W>(q, qx);
  load<W>(q + LANES, qy);
  load<W>(q + 2 * LANES, qz);
}

// The nine correlations of one block's lanes as they are summed, one accumulator each.
template <std::size_t W>
struct Correlations {
  Vector<W> a0, a1, a2, a3, a4, a5, a6, a7, a8;
};

// The terms of a structure's centred point (x, y, z in every lane) and the models' matching point
// at q, added to the correlations a.
template <std::size_t W>
[[gnu::always_inline]] inline void add_correlation(const Vector<W>& x, const Vector<W>& y,
                                                   const Vector<W>& z, const double* q,
                                                   Correlations<W>& a) {
  Vector<W> qx, qy, qz;
  load<W>(q, qx);
  load<W>(q + LANES, qy);
  load<W>(q + 2 * LANES, qz);
  a.a0 += x * qx;
  a.a1 += x * qy;
  a.a2 += x * qz;
  a.a3 += y * qx;
  a.a4 += y * qy;
  a.a5 += y * qz;
  a.a6 += z * qx;
  a.a7 += z * qy;
  a.a8 += z * qz;
}

// The sums into lanes [first, first + W) of m.
template <std::size_t W>
[[gnu::always_inline]] inline void store_correlations(const Correlations<W>& a, std::size_t first,
                                                      double (&m)[9][LANES]) {
  const Vector<W> sums[9] = {a.a0, a.a1, a.a2, a.a3, a.a4, a.a5, a.a6, a.a7, a.a8};
  for (int e = 0; e < 9; ++e) {
    for (std::size_t lane = 0; lane < W; ++lane) m[e][first + lane] = sums[e][lane];
  }
}

// The correlations of the structure with models [first, first + W) of a block into those lanes
// of m: each entry is its own sum from 0.0 in index order. Rows belong to the structure, columns
// to the model.
template <std::size_t W>
[[gnu::always_inline]] inline void correlate_lanes(const double* block, std::size_t first,
                                                   std::span<const Point> structure, const Point& c,
                                                   double (&m)[9][LANES]) {
  Correlations<W> a = {};
  const double* q = block + first;
  for (const Point& p : structure) {
    Vector<W> x, y, z;
    splat<W>(p.x - c.x, x);
    splat<W>(p.y - c.y, y);
    splat<W>(p.z - c.z, z);
    add_correlation<W>(x, y, z, q, a);
    q += 3 * LANES;
  }
  store_correlations<W>(a, first, m);
}

// x in every lane, from memory: for four lanes in one instruction, where the compiler would load
// the pair and then copy it to the upper half.
template <std::size_t W>
[[gnu::always_inline]] inline void splat_from(const double& x, Vector<W>& v) {
#if defined(__x86_64__)
  if constexpr (W == 4) {
    asm("vbroadcastsd %1, %0" : "=x"(v) : "m"(x));
    return;
  }
#endif
  splat<W>(x, v);
}

// The terms of the structure's centred point p, as add_correlation.
template <std::size_t W>
[[gnu::always_inline]] inline void add_centred_correlation(const Point& p, const double* q,
                                                           Correlations<W>& a) {
  Vector<W> x, y, z;
  splat_from<W>(p.x, x);
  splat_from<W>(p.y, y);
  splat_from<W>(p.z, z);
  add_correlation<W>(x, y, z, q, a);
}

// `correlate_lanes` from the structure's points already centred, two points a step: every sum
// still adds its terms one at a time in index order.
template <std::size_t W>
[[gnu::always_inline]] inline void correlate_centred_lanes(const double* block, std::size_t first,
                                                           std::span<const Point> centred,
                                                           double (&m)[9][LANES]) {
  Correlations<W> a = {};
  const double* q = block + first;
  const std::size_t n = centred.size();
  std::size_t i = 0;
  for (; i + 1 < n; i += 2, q += 6 * LANES) {
    add_centred_correlation<W>(centred[i], q, a);
    add_centred_correlation<W>(centred[i + 1], q + 3 * LANES, a);
  }
  if (i < n) add_centred_correlation<W>(centred[i], q, a);
  store_correlations<W>(a, first, m);
}

// sum_i |R q'_i - p'_i|^2 in index order for models [first, first + W) of a block, each with its
// own rotation r[.][lane].
template <std::size_t W>
[[gnu::always_inline]] inline void deviations_lanes(const double* block, std::size_t first,
                                                    std::span<const Point> structure,
                                                    const Point& c, const double (&r)[9][LANES],
                                                    double (&sums)[LANES]) {
  using V = Vector<W>;
  V rot[9];
  for (int e = 0; e < 9; ++e) load<W>(r[e] + first, rot[e]);
  V sum = {};
  const double* q = block + first;
  for (const Point& p : structure) {
    V x, y, z, qx, qy, qz;
    load_point<W>(p, c, q, x, y, z, qx, qy, qz);
    q += 3 * LANES;
    const V ex = ((rot[0] * qx + rot[1] * qy) + rot[2] * qz) - x;
    const V ey = ((rot[3] * qx + rot[4] * qy) + rot[5] * qz) - y;
    const V ez = ((rot[6] * qx + rot[7] * qy) + rot[8] * qz) - z;
    sum += (ex * ex + ey * ey) + ez * ez;
  }
  for (std::size_t lane = 0; lane < W; ++lane) sums[first + lane] = sum[lane];
}

// Lanes [first, first + W) of a block from its models' points (model[lane] the points of the
// model in that lane), each centred in place by its model's centroid; spread[lane] gets the sum
// of the squared centred coordinates. Each lane's sums are those of `centroid` and `spread_about`
// in the same order.
template <std::size_t W>
[[gnu::always_inline]] inline void centre_lanes(const Point* const (&model)[LANES],
                                                std::size_t first, std::size_t n, double* block,
                                                double (&spread)[LANES]) {
  using V = Vector<W>;
  const Point* points[W];  // a copy, which the stores below cannot alias
  std::copy(model + first, model + first + W, points);
  V sx = {}, sy = {}, sz = {};
  double* q = block + first;
  for (std::size_t i = 0; i < n; ++i, q += 3 * LANES) {
    V x, y, z;
    for (std::size_t lane = 0; lane < W; ++lane) {
      const Point& p = points[lane][i];
      x[lane] = p.x;
      y[lane] = p.y;
      z[lane] = p.z;
    }
    store<W>(x, q);
    store<W>(y, q + LANES);
    store<W>(z, q + 2 * LANES);
    sx += x;
    sy += y;
    sz += z;
  }
  V count;
  splat<W>(static_cast<double>(n), count);
  const V cx = sx / count, cy = sy / count, cz = sz / count;
  V sum = {};
  q = block + first;
  for (std::size_t i = 0; i < n; ++i, q += 3 * LANES) {
    V x, y, z;
    load<W>(q, x);
    load<W>(q + LANES, y);
    load<W>(q + 2 * LANES, z);
    x -= cx;
    y -= cy;
    z -= cz;
    store<W>(x, q);
    store<W>(y, q + LANES);
    store<W>(z, q + 2 * LANES);
    sum += (x * x + y * y) + z * z;
  }
  for (std::size_t lane = 0; lane < W; ++lane) spread[first + lane] = sum[lane];
}

void centre_baseline(const Point* const (&model)[LANES], std::size_t n, double* block,
                     double (&spread)[LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    centre_lanes<HALF>(model, first, n, block, spread);
  }
}

void prepare_baseline(const double (&m)[9][LANES], double spread_p, const double (&spread_q)[LANES],
                      Superpositions& out) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    prepare_lanes<HALF>(m, spread_p, spread_q, out, first);
  }
}

void find_roots_baseline(Superpositions* blocks, std::size_t count) {
  find_roots_lanes<HALF>(blocks, count);
}

void correlate_baseline(const double* block, std::span<const Point> structure, const Point& c,
                        double (&m)[9][LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    correlate_lanes<HALF>(block, first, structure, c, m);
  }
}

void correlate_centred_baseline(const double* block, std::span<const Point> centred,
                                double (&m)[9][LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    correlate_centred_lanes<HALF>(block, first, centred, m);
  }
}

void deviations_baseline(const double* block, std::span<const Point> structure, const Point& c,
                         const double (&r)[9][LANES], double (&sums)[LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    deviations_lanes<HALF>(block, first, structure, c, r, sums);
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void centre_avx2(const Point* const (&model)[LANES], std::size_t n,
                                         double* block, double (&spread)[LANES]) {
  centre_lanes<LANES>(model, 0, n, block, spread);
}

[[gnu::target("avx2")]] void prepare_avx2(const double (&m)[9][LANES], double spread_p,
                                          const double (&spread_q)[LANES], Superpositions& out) {
  prepare_lanes<LANES>(m, spread_p, spread_q, out, 0);
}

[[gnu::target("avx2")]] void find_roots_avx2(Superpositions* blocks, std::size_t count) {
  find_roots_lanes<LANES>(blocks, count);
}

[[gnu::target("avx2")]] void correlate_avx2(const double* block, std::span<const Point> structure,
                                            const Point& c, double (&m)[9][LANES]) {
  correlate_lanes<LANES>(block, 0, structure, c, m);
}

[[gnu::target("avx2")]] void correlate_centred_avx2(const double* block,
                                                    std::span<const Point> centred,
                                                    double (&m)[9][LANES]) {
  correlate_centred_lanes<LANES>(block, 0, centred, m);
}

[[gnu::target("avx2")]] void deviations_avx2(const double* block, std::span<const Point> structure,
                                             const Point& c, const double (&r)[9][LANES],
                                             double (&sums)[LANES]) {
  deviations_lanes<LANES>(block, 0, structure, c, r, sums);
}
#endif

const Kernels BASELINE{centre_baseline,  correlate_baseline,  correlate_centred_baseline,
                       prepare_baseline, find_roots_baseline, deviations_baseline};

#if defined(__x86_64__)
const Kernels AVX2{centre_avx2,  correlate_avx2,  correlate_centred_avx2,
                   prepare_avx2, find_roots_avx2, deviations_avx2};

const Kernels* avx2_table() { return __builtin_cpu_supports("avx2") ? &AVX2 : nullptr; }
#else
const Kernels* avx2_table() { return nullptr; }
#endif

// The table, or null where the CPU cannot run it.
const Kernels* table(KernelTable which) {
  switch (which) {
    case KernelTable::baseline:
      return &BASELINE;
    case KernelTable::avx2:
      return avx2_table();
    case KernelTable::best:
      break;
  }
  static const Kernels* const best = avx2_table() != nullptr ? avx2_table() : &BASELINE;
  return best;
}

// The table a `ScopedKernelTable` chose, or null for the best one.
std::atomic<const Kernels*> chosen_table{nullptr};

}  // namespace

const Kernels& kernels() {
  const Kernels* chosen = chosen_table.load(std::memory_order_relaxed);
  return chosen != nullptr ? *chosen : *table(KernelTable::best);
}

bool kernel_table_supported(KernelTable which) { return table(which) != nullptr; }

ScopedKernelTable::ScopedKernelTable(KernelTable which)
    : previous_(chosen_table.load(std::memory_order_relaxed)) {
  const Kernels* chosen = table(which);
  if (chosen == nullptr) support::panic("the AVX2 kernels need a CPU with AVX2");
  chosen_table.store(chosen, std::memory_order_relaxed);
}

ScopedKernelTable::~ScopedKernelTable() {
  chosen_table.store(previous_, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace karvel
