// coilwalk/src/packed_sides.cpp: the packed-key test of pivot moves; see packed_sides.hpp.
#include "packed_sides.hpp"

#include <algorithm>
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
constexpr std::uint32_t BIAS = 256;
constexpr std::uint32_t FIELD = 512;
constexpr int FIELD_BITS = 10;
static_assert(FIELD + BIAS < 1u << FIELD_BITS && BIAS <= FIELD && PACKED_CAPACITY <= 2 * BIAS);
constexpr std::uint32_t KEY_ADD =
    (FIELD - BIAS) * (1u + (1u << FIELD_BITS) + (1u << 2 * FIELD_BITS));
// Stands for no point in a vector of the fixed side's keys, and 0 in one of the moved side's: a
// key never has its top two bits set, nor is it 0.
constexpr std::uint32_t PAD = ~0u;

// Keys W to a vector: four in the baseline's registers, eight in AVX2's. (The sizes are spelled
// out: a vector size that depends on a template argument is dropped.)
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

// Whether any lane of a comparison's result (all ones or zero per lane) is set.
template <std::size_t W>
[[gnu::always_inline]] inline bool any_lane_of(const KeysOf<W>& v) {
#if defined(__SSE2__)
  if constexpr (W == 4) return _mm_movemask_epi8(reinterpret_cast<__m128i>(v)) != 0;
#endif
#if defined(__x86_64__)
  // (Only ever inlined into the AVX2 function.)
  if constexpr (W == 8) {
    using Quads = long long __attribute__((vector_size(32)));
    const auto q = reinterpret_cast<Quads>(v);
    return __builtin_ia32_ptestz256(q, q) == 0;
  }
#endif
  const auto h = reinterpret_cast<typename VectorsOf<W>::halves>(v);
  std::uint64_t any = 0;
  for (std::size_t j = 0; j < W / 2; ++j) any |= h[j];
  return any != 0;
}

// Four keys side by side, for the test of one move.
constexpr std::size_t WIDTH = 4;
using Keys = KeysOf<WIDTH>;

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
  return !any_lane_of<WIDTH>(reinterpret_cast<Keys>((range >> (FIELD_BITS - 1)) != Keys{}));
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
    if (any_lane_of<WIDTH>(hit)) {
      // Keys of points in range are equal only when the points are.
      return in_range(range) ? Packed::meet : Packed::unpackable;
    }
  }
  if (!in_range(range)) return Packed::unpackable;
  move_points<S0, S1, S2>(walk + k + 1, walk + n, negate, offset);
  return Packed::apart;
}

// A packed walk's key of the point with coordinates x, y, z (see PackedWalk).
constexpr std::uint32_t WALK_KEY_ADD = static_cast<std::uint32_t>(PackedWalk::KEY_BIAS) *
                                       (1u + (1u << FIELD_BITS) + (1u << 2 * FIELD_BITS));
static_assert(2 * PackedWalk::KEY_BIAS <= 1 << FIELD_BITS);

template <class K>
[[gnu::always_inline]] inline void walk_key(const K& x, const K& y, const K& z, K& key) {
  key = x + (y << FIELD_BITS) + (z << 2 * FIELD_BITS) + WALK_KEY_ADD;
}

// The pivot move of a packed walk of n points in V vectors of W keys, without a branch on where
// it fails: the images of every vector's points, their keys 0 in the lanes of points up to the
// pivot, and the keys of the points before the pivot with PAD in the others' lanes (neither is
// ever a key, nor equal); then each key of the shorter side against every vector of the other.
// The lanes past the last point hold copies of it, which move with it.
template <std::size_t W, std::size_t V>
[[gnu::always_inline]] inline bool packed_walk_move(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                    std::uint32_t (&keys)[PackedWalk::CAPACITY],
                                                    std::size_t n, std::size_t k,
                                                    const MapShape& shape) {
  using K = KeysOf<W>;
  using L = LanesOf<W>;
  const std::size_t fixed = k;
  const std::size_t moved = n - 1 - k;
  if (moved == 0) return true;
  const PivotMap map(shape, from_wrapping(c[0][k], c[1][k], c[2][k]));
  const K negate0 = K{} + map.negate(0);
  const K negate1 = K{} + map.negate(1);
  const K negate2 = K{} + map.negate(2);
  const K offset0 = K{} + map.offset(0);
  const K offset1 = K{} + map.offset(1);
  const K offset2 = K{} + map.offset(2);
  const std::uint32_t* from0 = c[map.source(0)];
  const std::uint32_t* from1 = c[map.source(1)];
  const std::uint32_t* from2 = c[map.source(2)];
  L lanes;
  for (std::size_t j = 0; j < W; ++j) lanes[j] = static_cast<std::int32_t>(j);
  const L pivot_index = L{} + static_cast<std::int32_t>(k);
  auto load = [](const std::uint32_t* row, std::size_t v, K& x) {
    std::memcpy(&x, row + W * v, sizeof x);
  };
  K image[V][3];
  K as_moved[V];
  K as_fixed[V];
  for (std::size_t v = 0; v < V; ++v) {
    const L index = lanes + static_cast<std::int32_t>(W * v);
    const auto before = reinterpret_cast<K>(index < pivot_index);
    const auto after = reinterpret_cast<K>(index > pivot_index);
    K x;
    K y;
    K z;
    K key;
    load(from0, v, x);
    load(from1, v, y);
    load(from2, v, z);
    load(keys, v, key);
    image[v][0] = (x ^ negate0) + offset0;
    image[v][1] = (y ^ negate1) + offset1;
    image[v][2] = (z ^ negate2) + offset2;
    walk_key(image[v][0], image[v][1], image[v][2], as_moved[v]);
    as_moved[v] &= after;
    as_fixed[v] = key | ~before;
  }
  // The shorter side's keys one by one (vector types alias their elements), chosen without a
  // branch: which side is shorter is a coin toss.
  const std::size_t moved_shorter = fixed > moved;
  const auto* shorter = moved_shorter != 0 ? reinterpret_cast<const Key*>(as_moved) + k + 1
                                           : reinterpret_cast<const Key*>(keys);
  const std::size_t count = std::min(fixed, moved);
  const K* sides[2] = {as_moved, as_fixed};
  const K* longer = sides[moved_shorter];
  K hit{};
  for (std::size_t i = 0; i < count; ++i) {
    const K key = K{} + shorter[i];
    for (std::size_t w = 0; w < V; ++w) hit |= reinterpret_cast<K>(key == longer[w]);
  }
  if (any_lane_of<W>(hit)) return false;
  // Every vector written back whole, the points up to the pivot as they were: stores at places
  // fixed before the move is drawn let the next move's loads go ahead of them safely, where
  // stores at places known late would make the processor replay loads it ran too early.
  for (std::size_t v = 0; v < V; ++v) {
    const L index = lanes + static_cast<std::int32_t>(W * v);
    const auto after = reinterpret_cast<K>(index > pivot_index);
    for (std::size_t r = 0; r < 3; ++r) {
      K kept;
      load(c[r], v, kept);
      const K out = (image[v][r] & after) | (kept & ~after);
      std::memcpy(&c[r][W * v], &out, sizeof out);
    }
    K kept;
    load(keys, v, kept);
    const K out = as_moved[v] | (kept & ~after);
    std::memcpy(&keys[W * v], &out, sizeof out);
  }
  return true;
}

// packed_walk_move for the walk's number of vectors.
template <std::size_t W, std::size_t... V>
[[gnu::always_inline]] inline bool packed_walk_move_in(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                       std::uint32_t (&keys)[PackedWalk::CAPACITY],
                                                       std::size_t n, std::size_t k,
                                                       const MapShape& shape,
                                                       std::index_sequence<V...>) {
  const std::size_t vectors = (n + W - 1) / W;
  bool kept = false;
  ((vectors == V + 1 ? (kept = packed_walk_move<W, V + 1>(c, keys, n, k, shape), true) : false) ||
   ...);
  return kept;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool packed_walk_move_avx2(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                   std::uint32_t (&keys)[PackedWalk::CAPACITY],
                                                   std::size_t n, std::size_t k,
                                                   const MapShape& shape) {
  return packed_walk_move_in<8>(c, keys, n, k, shape,
                                std::make_index_sequence<PackedWalk::CAPACITY / 8>{});
}
#endif

[[gnu::noinline]] bool packed_walk_move_baseline(std::uint32_t (&c)[3][PackedWalk::CAPACITY],
                                                 std::uint32_t (&keys)[PackedWalk::CAPACITY],
                                                 std::size_t n, std::size_t k,
                                                 const MapShape& shape) {
  return packed_walk_move_in<4>(c, keys, n, k, shape,
                                std::make_index_sequence<PackedWalk::CAPACITY / 4>{});
}

}  // namespace

Packed packed_pivot_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map) {
  return map.with_sources(
      [&]<int S0, int S1, int S2>() { return packed_move<S0, S1, S2>(walk, n, k, map); });
}

bool PackedWalk::takes(const Walk& walk) noexcept {
  if (walk.empty() || walk.size() > CAPACITY) return false;
  // In unsigned arithmetic, which wraps: x + REACH - 1 < 2 REACH - 1 for a first coordinate x in
  // (-REACH, REACH), s + 1 <= 2 for a step s in [-1, 1].
  constexpr std::uint32_t REACH = static_cast<std::uint32_t>(KEY_BIAS) - CAPACITY;
  std::uint32_t far = 0;
  for (const std::uint32_t x : wrapping(walk.front())) far = std::max(far, x + REACH - 1);
  std::uint32_t step = 0;
  for (std::size_t i = 1; i < walk.size(); ++i) {
    const auto a = wrapping(walk[i - 1]);
    const auto b = wrapping(walk[i]);
    step = std::max({step, b[0] - a[0] + 1, b[1] - a[1] + 1, b[2] - a[2] + 1});
  }
  return far < 2 * REACH - 1 && step <= 2;
}

void PackedWalk::load(const Walk& walk, PackedWidth width) noexcept {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  wide_ = width == PackedWidth::best && has_avx2;
#else
  (void)width;
#endif
  n_ = walk.size();
  // Up to the end of the widest vector that holds a point.
  const std::size_t lanes = (n_ + 7) / 8 * 8;
  for (std::size_t i = 0; i < lanes; ++i) {
    const auto p = wrapping(walk[i < n_ ? i : n_ - 1]);
    for (std::size_t r = 0; r < 3; ++r) c_[r][i] = p[r];
    walk_key(p[0], p[1], p[2], keys_[i]);
  }
}

void PackedWalk::store(Walk& walk) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) walk[i] = from_wrapping(c_[0][i], c_[1][i], c_[2][i]);
}

bool PackedWalk::move(std::size_t k, const MapShape& shape) noexcept {
#if defined(__x86_64__)
  if (wide_) return packed_walk_move_avx2(c_, keys_, n_, k, shape);
#endif
  return packed_walk_move_baseline(c_, keys_, n_, k, shape);
}

}  // namespace coilwalk::detail
