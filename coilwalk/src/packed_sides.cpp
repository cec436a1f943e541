// coilwalk/src/packed_sides.cpp: the packed-key test of pivot moves; see packed_sides.hpp.
#include "packed_sides.hpp"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace coilwalk::detail {

namespace {

// A point's key packs its offsets from the pivot, each plus FIELD, into 10-bit fields x, y, z.
// The offsets are taken as u = offset + BIAS in unsigned arithmetic (which wraps like the
// coordinates), and the keys are used only when every u of the walk lies in [0, 2 BIAS), that is
// every offset in [-BIAS, BIAS): a moved point's offsets are its old ones permuted and negated,
// so every field lies in [FIELD - BIAS, FIELD + BIAS] and two keys are equal exactly when their
// points are. A walk of this library's, n <= 2 BIAS points from the origin, has offsets of at
// most n - 1, since each step changes each coordinate by at most one; a walk set by hand may
// not, and goes to the hashed test.
constexpr std::uint32_t BIAS = PACKED_BIAS;
constexpr std::uint32_t FIELD = PACKED_FIELD;
constexpr int FIELD_BITS = PACKED_FIELD_BITS;
static_assert(FIELD + BIAS < 1u << FIELD_BITS && BIAS <= FIELD && PACKED_CAPACITY <= 2 * BIAS);
constexpr std::uint32_t KEY_ADD =
    (FIELD - BIAS) * (1u + (1u << FIELD_BITS) + (1u << 2 * FIELD_BITS));
// Stands for no point in a vector of the fixed side's keys, and 0 in one of the moved side's: a
// key never has its top two bits set, nor is it 0.
constexpr std::uint32_t PAD = ~0u;

// Four keys side by side: the baseline's vector registers.
constexpr std::size_t WIDTH = 4;
using Keys = std::uint32_t __attribute__((vector_size(WIDTH * sizeof(std::uint32_t))));

// Whether any lane of a comparison's result (all ones or zero per lane) is set.
inline bool any_lane(Keys v) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(reinterpret_cast<__m128i>(v)) != 0;
#else
  return (v[0] | v[1] | v[2] | v[3]) != 0;
#endif
}

// Whether some lane of a equals some lane of b: a against b turned by each of its four lanes.
inline Keys any_pair_equal(Keys a, Keys b) {
#if defined(__SSE2__)
  const auto v = reinterpret_cast<__m128i>(b);
  const Keys b1 = reinterpret_cast<Keys>(_mm_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 2, 1)));
  const Keys b2 = reinterpret_cast<Keys>(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  const Keys b3 = reinterpret_cast<Keys>(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 1, 0, 3)));
  return reinterpret_cast<Keys>((a == b) | (a == b1) | (a == b2) | (a == b3));
#else
  Keys hit{};
  for (std::size_t j = 0; j < WIDTH; ++j) hit |= reinterpret_cast<Keys>(a == (Keys{} + b[j]));
  return hit;
#endif
}

// Whether every u or-ed into `range` lies in [0, 2 BIAS).
inline bool in_range(Keys range) {
  return !any_lane(reinterpret_cast<Keys>((range >> (FIELD_BITS - 1)) != Keys{}));
}

// The coordinates of q[0, WIDTH) with x, y and z in a vector each, lane j holding point
// POINT_OF_LANE[j] (the comparisons do not care which).
#if defined(__SSE2__)
constexpr std::size_t POINT_OF_LANE[WIDTH] = {0, 2, 1, 3};
#else
constexpr std::size_t POINT_OF_LANE[WIDTH] = {0, 1, 2, 3};
#endif
inline void load_points(const LatticePoint* q, Keys (&c)[3]) {
#if defined(__SSE2__)
  // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3, regrouped by two shuffles a coordinate into lanes
  // holding points 0, 2, 1, 3.
  const auto* raw = reinterpret_cast<const __m128i*>(q);
  const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(raw));
  const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(raw + 1));
  const __m128 d = _mm_castsi128_ps(_mm_loadu_si128(raw + 2));
  const __m128 xy = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0));  // x0 y0 x2 y2
  const __m128 zx = _mm_shuffle_ps(a, d, _MM_SHUFFLE(1, 0, 3, 2));  // z0 x1 z2 x3
  const __m128 yz = _mm_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 1, 0));  // y1 z1 y3 z3
  c[0] = reinterpret_cast<Keys>(_mm_castps_si128(_mm_shuffle_ps(xy, zx, _MM_SHUFFLE(3, 1, 2, 0))));
  c[1] = reinterpret_cast<Keys>(_mm_castps_si128(_mm_shuffle_ps(xy, yz, _MM_SHUFFLE(2, 0, 3, 1))));
  c[2] = reinterpret_cast<Keys>(_mm_castps_si128(_mm_shuffle_ps(zx, yz, _MM_SHUFFLE(3, 1, 2, 0))));
#else
  for (std::size_t j = 0; j < WIDTH; ++j) {
    c[0][j] = static_cast<std::uint32_t>(q[j].x);
    c[1][j] = static_cast<std::uint32_t>(q[j].y);
    c[2][j] = static_cast<std::uint32_t>(q[j].z);
  }
#endif
}

// PADS[i] is PAD in the lanes of the points from i on of a vector (none for i = 0): PAD is all
// ones, so that it also masks those lanes out of a moved side's vector.
constexpr std::uint32_t pad_lane(std::size_t i, std::size_t j) {
  return i != 0 && POINT_OF_LANE[j] >= i ? PAD : 0u;
}
constexpr Keys pads_from(std::size_t i) {
  return Keys{pad_lane(i, 0), pad_lane(i, 1), pad_lane(i, 2), pad_lane(i, 3)};
}
constexpr Keys PADS[WIDTH] = {pads_from(0), pads_from(1), pads_from(2), pads_from(3)};

// The move whose image coordinates come from old coordinates S0, S1, S2: fixed at compile time,
// they need no shuffle at run time.
template <int S0, int S1, int S2>
Packed packed_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map) {
  const std::size_t fixed = k;
  const std::size_t moved = n - 1 - k;
  const std::array<std::uint32_t, 3> negate{map.negate(0), map.negate(1), map.negate(2)};
  const std::array<std::uint32_t, 3> offset{map.offset(0), map.offset(1), map.offset(2)};
  // A side without points meets nothing, whatever the range of the other's.
  if (fixed == 0 || moved == 0) {
    move_points<S0, S1, S2>(walk + k + 1, walk + n, negate, offset);
    return Packed::apart;
  }
  // Fewer points than a vector holds go to the other test.
  if (n < WIDTH) return Packed::unpackable;
  const auto pivot = wrapping(walk[k]);
  const Keys px = Keys{} + (pivot[0] - BIAS);
  const Keys py = Keys{} + (pivot[1] - BIAS);
  const Keys pz = Keys{} + (pivot[2] - BIAS);
  // Field r of a moved key: u + FIELD - BIAS kept, ~u + FIELD + BIAS + 1 = FIELD - (u - BIAS)
  // negated.
  const Keys n0 = Keys{} + negate[0];
  const Keys n1 = Keys{} + negate[1];
  const Keys n2 = Keys{} + negate[2];
  std::uint32_t moved_add = 0;
  for (int r = 0; r < 3; ++r) {
    moved_add += (negate[r] != 0 ? FIELD + BIAS + 1 : FIELD - BIAS) << (FIELD_BITS * r);
  }
  Keys range{};  // every u or-ed together: below 2 BIAS when all are
  auto offsets = [&](const LatticePoint* q, Keys(&u)[3]) {
    load_points(q, u);
    u[0] -= px;
    u[1] -= py;
    u[2] -= pz;
    range |= u[0] | u[1] | u[2];
  };
  auto fixed_keys = [&](const LatticePoint* q) {
    Keys u[3];
    offsets(q, u);
    return u[0] + (u[1] << FIELD_BITS) + (u[2] << 2 * FIELD_BITS) + KEY_ADD;
  };
  auto moved_keys = [&](const LatticePoint* q) {
    Keys u[3];
    offsets(q, u);
    return (u[S0] ^ n0) + ((u[S1] ^ n1) << FIELD_BITS) + ((u[S2] ^ n2) << 2 * FIELD_BITS) +
           moved_add;
  };
  // The keys go in vectors outward from the pivot, each tested as it comes, since most moves
  // fail near the pivot. A vector of the fixed side ends at index k - WIDTH j, one of the moved
  // side begins at k + 1 + WIDTH j; at the walk's ends they stop short, taking points of the
  // vector before again (which changes no verdict) or, on a side of fewer than WIDTH points,
  // points of the other side and the pivot, whose lanes become PAD on the fixed side and 0 on the
  // moved one: neither is ever a key, nor equal. Those points still count for the range, which
  // only sends a walk to the other test.
  const Keys& fixed_pad = PADS[fixed < WIDTH ? fixed : 0];
  const Keys moved_kept = moved < WIDTH ? PADS[WIDTH - moved] : ~Keys{};
  constexpr std::size_t VECTORS = PACKED_CAPACITY / WIDTH;
  Keys as_fixed[VECTORS];
  Keys as_moved[VECTORS];
  const std::size_t fixed_vectors = (fixed + WIDTH - 1) / WIDTH;
  const std::size_t moved_vectors = (moved + WIDTH - 1) / WIDTH;
  const std::size_t vectors = fixed_vectors > moved_vectors ? fixed_vectors : moved_vectors;
  for (std::size_t v = 0; v < vectors; ++v) {
    Keys hit{};
    if (v < fixed_vectors) {
      const std::size_t end = k - WIDTH * v;
      const Keys f = fixed_keys(walk + (end >= WIDTH ? end - WIDTH : 0)) | fixed_pad;
      as_fixed[v] = f;
      const std::size_t against = v < moved_vectors ? v : moved_vectors;
      for (std::size_t j = 0; j < against; ++j) hit |= any_pair_equal(f, as_moved[j]);
    }
    if (v < moved_vectors) {
      const std::size_t first = k + 1 + WIDTH * v;
      const Keys m = moved_keys(walk + (first + WIDTH <= n ? first : n - WIDTH)) & moved_kept;
      as_moved[v] = m;
      const std::size_t against = v + 1 < fixed_vectors ? v + 1 : fixed_vectors;
      for (std::size_t j = 0; j < against; ++j) hit |= any_pair_equal(as_fixed[j], m);
    }
    if (any_lane(hit)) {
      // Keys of points in range are equal only when the points are.
      return in_range(range) ? Packed::meet : Packed::unpackable;
    }
  }
  if (!in_range(range)) return Packed::unpackable;
  move_points<S0, S1, S2>(walk + k + 1, walk + n, negate, offset);
  return Packed::apart;
}

// Keys of the packed walk's moves, W to a vector: four in the baseline's registers, eight in
// AVX2's. (The sizes are spelled out: a vector size that depends on a template argument is
// dropped.)
template <std::size_t W>
struct VectorsOf;
template <>
struct VectorsOf<4> {
  using keys = std::uint32_t __attribute__((vector_size(16)));
  using lanes = std::int32_t __attribute__((vector_size(16)));
  using halves = std::uint64_t __attribute__((vector_size(16)));
};
template <>
struct VectorsOf<8> {
  using keys = std::uint32_t __attribute__((vector_size(32)));
  using lanes = std::int32_t __attribute__((vector_size(32)));
  using halves = std::uint64_t __attribute__((vector_size(32)));
};
template <std::size_t W>
using KeysOf = typename VectorsOf<W>::keys;
// Signed, for the comparisons of point indices.
template <std::size_t W>
using LanesOf = typename VectorsOf<W>::lanes;
// One key read out of a vector of them.
using Key [[gnu::may_alias]] = std::uint32_t;

// Whether any lane of v is set.
template <std::size_t W>
[[gnu::always_inline]] inline bool any_lane_of(const KeysOf<W>& v) {
#if defined(__SSE2__)
  if constexpr (W == 4) return _mm_movemask_epi8(reinterpret_cast<__m128i>(v)) != 0;
#endif
  const auto h = reinterpret_cast<typename VectorsOf<W>::halves>(v);
  std::uint64_t any = 0;
  for (std::size_t j = 0; j < W / 2; ++j) any |= h[j];
  return any != 0;
}

// Whether every u or-ed into `range` lies in [0, 2 BIAS).
template <std::size_t W>
[[gnu::always_inline]] inline bool in_range_of(const KeysOf<W>& range) {
  return !any_lane_of<W>(reinterpret_cast<KeysOf<W>>((range >> (FIELD_BITS - 1)) != KeysOf<W>{}));
}

// The pivot move of a packed walk of n points in V vectors of W keys. The fixed side's keys have
// PAD in the lanes of other points, the moved side's 0, as in packed_move; every vector is keyed
// whole, without a branch on where the move fails, and each key of the shorter side is compared
// with every vector of the other side. The lanes past the last point hold copies of it, which
// move with it.
template <std::size_t W, std::size_t V>
[[gnu::always_inline]] inline Packed packed_walk_move(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                      std::size_t n, std::size_t k,
                                                      const PackedShape& shape) {
  using K = KeysOf<W>;
  using L = LanesOf<W>;
  const std::size_t fixed = k;
  const std::size_t moved = n - 1 - k;
  if (moved == 0) return Packed::apart;
  const K px = K{} + (c[0][k] - BIAS);
  const K py = K{} + (c[1][k] - BIAS);
  const K pz = K{} + (c[2][k] - BIAS);
  // Field r of a moved key, and coordinate r of an image, come from coordinate source(r); each
  // coordinate's field and negation are looked up by coordinate, so that one code serves every
  // map.
  const std::array<std::uint32_t, 3>& negate_of = shape.negate_of;
  const std::array<int, 3>& shift_of = shape.shift_of;
  const std::uint32_t moved_add = shape.moved_add;
  const K n0 = K{} + negate_of[0];
  const K n1 = K{} + negate_of[1];
  const K n2 = K{} + negate_of[2];
  L lanes;
  for (std::size_t j = 0; j < W; ++j) lanes[j] = static_cast<std::int32_t>(j);
  const L pivot_index = L{} + static_cast<std::int32_t>(k);
  auto load = [&](std::size_t r, std::size_t v, K& x) { std::memcpy(&x, &c[r][W * v], sizeof x); };
  K as_fixed[V];
  K as_moved[V];
  K range{};  // every u or-ed together: below 2 BIAS when all are
  for (std::size_t v = 0; v < V; ++v) {
    K u0;
    K u1;
    K u2;
    load(0, v, u0);
    load(1, v, u1);
    load(2, v, u2);
    u0 -= px;
    u1 -= py;
    u2 -= pz;
    range |= u0 | u1 | u2;
    const L index = lanes + static_cast<std::int32_t>(W * v);
    const auto before = reinterpret_cast<K>(index < pivot_index);
    const auto after = reinterpret_cast<K>(index > pivot_index);
    const K f = (u0 + (u1 << FIELD_BITS) + (u2 << 2 * FIELD_BITS) + KEY_ADD) | ~before;
    const K m = (((u0 ^ n0) << shift_of[0]) + ((u1 ^ n1) << shift_of[1]) +
                 ((u2 ^ n2) << shift_of[2]) + moved_add) &
                after;
    as_fixed[v] = f;
    as_moved[v] = m;
  }
  const bool fixed_shorter = fixed <= moved;
  // The shorter side's keys one by one (vector types alias their elements).
  const auto* shorter = reinterpret_cast<const Key*>(fixed_shorter ? as_fixed : as_moved) +
                        (fixed_shorter ? 0 : k + 1);
  const std::size_t count = fixed_shorter ? fixed : moved;
  const K* longer = fixed_shorter ? as_moved : as_fixed;
  K hit{};
  for (std::size_t i = 0; i < count; ++i) {
    const K key = K{} + shorter[i];
    for (std::size_t w = 0; w < V; ++w) hit |= reinterpret_cast<K>(key == longer[w]);
  }
  // Keys of points in range are equal only when the points are.
  if (!in_range_of<W>(range)) return Packed::unpackable;
  if (any_lane_of<W>(hit)) return Packed::meet;
  // Every vector written back whole, the points up to the pivot as they were: stores at places
  // fixed before the move is drawn let the next move's loads go ahead of them safely, where
  // stores at places known late would make the processor replay loads it ran too early.
  const PivotMap map(shape.map, from_wrapping(c[0][k], c[1][k], c[2][k]));
  const K negate[3] = {K{} + map.negate(0), K{} + map.negate(1), K{} + map.negate(2)};
  const K offset[3] = {K{} + map.offset(0), K{} + map.offset(1), K{} + map.offset(2)};
  const std::size_t source[3] = {static_cast<std::size_t>(map.source(0)),
                                 static_cast<std::size_t>(map.source(1)),
                                 static_cast<std::size_t>(map.source(2))};
  for (std::size_t v = 0; v < V; ++v) {
    const L index = lanes + static_cast<std::int32_t>(W * v);
    const auto after = reinterpret_cast<K>(index > pivot_index);
    K image[3];
    for (std::size_t r = 0; r < 3; ++r) {
      K from;
      K kept;
      load(source[r], v, from);
      load(r, v, kept);
      image[r] = (((from ^ negate[r]) + offset[r]) & after) | (kept & ~after);
    }
    for (std::size_t r = 0; r < 3; ++r) std::memcpy(&c[r][W * v], &image[r], sizeof(K));
  }
  return Packed::apart;
}

// packed_walk_move for the walk's number of vectors.
template <std::size_t W, std::size_t... V>
[[gnu::always_inline]] inline Packed packed_walk_move_in(
    std::uint32_t (&c)[3][PackedWalk::CAPACITY], std::size_t n, std::size_t k,
    const PackedShape& shape, std::index_sequence<V...>) {
  const std::size_t vectors = (n + W - 1) / W;
  Packed verdict = Packed::unpackable;
  ((vectors == V + 1 ? (verdict = packed_walk_move<W, V + 1>(c, n, k, shape), true) : false) ||
   ...);
  return verdict;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] Packed packed_walk_move_avx2(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                     std::size_t n, std::size_t k,
                                                     const PackedShape& shape) {
  return packed_walk_move_in<8>(c, n, k, shape,
                                std::make_index_sequence<PackedWalk::CAPACITY / 8>{});
}
#endif

[[gnu::noinline]] Packed packed_walk_move_baseline(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                   std::size_t n, std::size_t k,
                                                   const PackedShape& shape) {
  return packed_walk_move_in<4>(c, n, k, shape,
                                std::make_index_sequence<PackedWalk::CAPACITY / 4>{});
}

}  // namespace

Packed packed_pivot_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map) {
  return map.with_sources(
      [&]<int S0, int S1, int S2>() { return packed_move<S0, S1, S2>(walk, n, k, map); });
}

void PackedWalk::load(const Walk& walk, PackedWidth width) noexcept {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  wide_ = width == PackedWidth::best && has_avx2;
#else
  (void)width;
#endif
  n_ = walk.size();
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    const auto p = wrapping(walk[i < n_ ? i : n_ - 1]);
    for (std::size_t r = 0; r < 3; ++r) c_[r][i] = p[r];
  }
}

void PackedWalk::store(Walk& walk) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) walk[i] = point(i);
}

Packed PackedWalk::move(std::size_t k, const PackedShape& shape) noexcept {
#if defined(__x86_64__)
  if (wide_) return packed_walk_move_avx2(c_, n_, k, shape);
#endif
  return packed_walk_move_baseline(c_, n_, k, shape);
}

}  // namespace coilwalk::detail
