// rmsd_kernels.cpp: the passes over a block's models, one vector lane each, written once for
// any vector width and built for the baseline's two lanes and for AVX2's four, and the choice
// between the two at run time.
#include "rmsd_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <support/panic.hpp>

namespace karvel {
namespace detail {

namespace {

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

// Newton's method on the characteristic polynomials of a block's models, one lane each; every
// lane follows its own iterates and stops on its own, so its root does not depend on the others.
//
// Above the largest root the polynomial is convex, so the iterates fall monotonically onto it
// from the upper bound. A step upwards longer than the tolerance means that an iterate has jumped
// past the root, and an iterate below the lower bound one that has left for another root: both
// happen only next to a multiple root, where the value is rounding noise over a flat slope, and
// leave the root to the eigensolver (a slope of 0). The tolerance is loose since the root is
// refined afterwards (see `finish`).
template <std::size_t W>
[[gnu::always_inline]] inline void find_roots_lanes(Superposition (&block)[LANES],
                                                    std::size_t first) {
  using V = Vector<W>;
  using M = Mask<W>;
  V c0, c1, c2, lower, lambda, slope = {};
  M active;
  for (std::size_t lane = 0; lane < W; ++lane) {
    const Superposition& m = block[first + lane];
    active[lane] = m.solved ? 0 : -1;
    c0[lane] = m.solved ? 0.0 : m.c0;
    c1[lane] = m.solved ? 0.0 : m.c1;
    c2[lane] = m.solved ? 0.0 : m.c2;
    lower[lane] = m.solved ? 0.0 : m.lower;
    lambda[lane] = m.solved ? 1.0 : m.lambda;
  }
  for (int step = 0; step < NEWTON_STEPS; ++step) {
    std::int64_t any = 0;
    for (std::size_t lane = 0; lane < W; ++lane) any |= active[lane];
    if (any == 0) break;
    const V l2 = lambda * lambda;
    const V b = (l2 + c2) * lambda;
    const V a = b + c1;
    const V s = (2.0 * l2 * lambda + b) + a;
    const V delta = (a * lambda + c0) / s;
    const V next = lambda - delta;
    const V tolerance = NEWTON_STEP_TOLERANCE * next;
    const M rising = s > 0.0;
    const M jumped = ~(next >= lower) | (-delta > tolerance);
    const M moves = active & rising & ~jumped;
    V step_slope;
    select<W>(moves | ~rising, s, V{}, step_slope);
    select<W>(active, step_slope, slope, slope);
    select<W>(moves, next, lambda, lambda);
    active = moves & (delta > tolerance);
  }
  for (std::size_t lane = 0; lane < W; ++lane) {
    block[first + lane].lambda = lambda[lane];
    block[first + lane].slope = slope[lane];
  }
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
template <std::size_t W>
[[gnu::always_inline]] inline void load(const double* p, Vector<W>& v) {
  std::memcpy(&v, p, sizeof v);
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

// The correlations of the structure with models [first, first + W) of a block into those lanes
// of m: each entry is its own sum from 0.0 in index order. Rows belong to the structure, columns
// to the model.
template <std::size_t W>
[[gnu::always_inline]] inline void correlate_lanes(const double* block, std::size_t first,
                                                   std::span<const Point> structure, const Point& c,
                                                   double (&m)[9][LANES]) {
  using V = Vector<W>;
  V a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {}, a8 = {};
  const double* q = block + first;
  for (const Point& p : structure) {
    V x, y, z, qx, qy, qz;
    load_point<W>(p, c, q, x, y, z, qx, qy, qz);
    q += 3 * LANES;
    a0 += x * qx;
    a1 += x * qy;
    a2 += x * qz;
    a3 += y * qx;
    a4 += y * qy;
    a5 += y * qz;
    a6 += z * qx;
    a7 += z * qy;
    a8 += z * qz;
  }
  const V sums[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
  for (int e = 0; e < 9; ++e) {
    for (std::size_t lane = 0; lane < W; ++lane) m[e][first + lane] = sums[e][lane];
  }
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

template <std::size_t W>
[[gnu::always_inline]] inline void store(const Vector<W>& v, double* p) {
  std::memcpy(p, &v, sizeof v);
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

void find_roots_baseline(Superposition (&block)[LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) find_roots_lanes<HALF>(block, first);
}

void correlate_baseline(const double* block, std::span<const Point> structure, const Point& c,
                        double (&m)[9][LANES]) {
  for (std::size_t first = 0; first < LANES; first += HALF) {
    correlate_lanes<HALF>(block, first, structure, c, m);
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

[[gnu::target("avx2")]] void find_roots_avx2(Superposition (&block)[LANES]) {
  find_roots_lanes<LANES>(block, 0);
}

[[gnu::target("avx2")]] void correlate_avx2(const double* block, std::span<const Point> structure,
                                            const Point& c, double (&m)[9][LANES]) {
  correlate_lanes<LANES>(block, 0, structure, c, m);
}

[[gnu::target("avx2")]] void deviations_avx2(const double* block, std::span<const Point> structure,
                                             const Point& c, const double (&r)[9][LANES],
                                             double (&sums)[LANES]) {
  deviations_lanes<LANES>(block, 0, structure, c, r, sums);
}
#endif

const Kernels BASELINE{centre_baseline, find_roots_baseline, correlate_baseline,
                       deviations_baseline};

#if defined(__x86_64__)
const Kernels AVX2{centre_avx2, find_roots_avx2, correlate_avx2, deviations_avx2};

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
