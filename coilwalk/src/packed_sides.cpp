// coilwalk/src/packed_sides.cpp: the packed-key test of pivot moves; see packed_sides.hpp.
#include "packed_sides.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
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
// Ends each side's keys; a key never has its top two bits set.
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

// Whether one of r row keys, row[0], row[step], ..., equals one of c column keys (followed by
// PAD to a whole number of vectors): each row key against WIDTH column keys at once. Rows go
// outward from the pivot, where most moves fail.
bool any_equal(const std::uint32_t* row, std::ptrdiff_t step, std::size_t r,
               const std::uint32_t* column, std::size_t c) {
  const std::size_t vectors = (c + WIDTH - 1) / WIDTH;
  for (std::size_t i = 0; i < r; ++i, row += step) {
    const Keys b = Keys{} + *row;
    Keys hit{};
    for (std::size_t v = 0; v < vectors; ++v) {
      Keys col;
      __builtin_memcpy(&col, column + v * WIDTH, sizeof col);
      hit |= reinterpret_cast<Keys>(b == col);
    }
    if (any_lane(hit)) return true;
  }
  return false;
}

// The move whose image coordinates come from old coordinates S0, S1, S2: fixed at compile time,
// they need no shuffle at run time.
template <int S0, int S1, int S2>
Packed packed_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map) {
  // Every point's key as it stands and as it would be moved, by index, four points at a time
  // with x, y and z in a vector each.
  alignas(16) std::uint32_t as_fixed[PACKED_CAPACITY + WIDTH];
  alignas(16) std::uint32_t as_moved[PACKED_CAPACITY + WIDTH];
  const auto pivot = wrapping(walk[k]);
  const Keys px = Keys{} + (pivot[0] - BIAS);
  const Keys py = Keys{} + (pivot[1] - BIAS);
  const Keys pz = Keys{} + (pivot[2] - BIAS);
  // Field r of a moved key: u + FIELD - BIAS kept, ~u + FIELD + BIAS + 1 = FIELD - (u - BIAS)
  // negated.
  const Keys n0 = Keys{} + map.negate(0);
  const Keys n1 = Keys{} + map.negate(1);
  const Keys n2 = Keys{} + map.negate(2);
  std::uint32_t moved_add = 0;
  for (int r = 0; r < 3; ++r) {
    moved_add += (map.negate(r) != 0 ? FIELD + BIAS + 1 : FIELD - BIAS) << (FIELD_BITS * r);
  }
  Keys range{};  // every u or-ed together: below 2 BIAS when all are
  auto keys = [&](const LatticePoint* q, std::size_t at) {
    Keys u[3];
    for (std::size_t j = 0; j < WIDTH; ++j) {
      u[0][j] = static_cast<std::uint32_t>(q[j].x);
      u[1][j] = static_cast<std::uint32_t>(q[j].y);
      u[2][j] = static_cast<std::uint32_t>(q[j].z);
    }
    u[0] -= px;
    u[1] -= py;
    u[2] -= pz;
    range |= u[0] | u[1] | u[2];
    const Keys f = u[0] + (u[1] << FIELD_BITS) + (u[2] << 2 * FIELD_BITS) + KEY_ADD;
    const Keys m =
        (u[S0] ^ n0) + ((u[S1] ^ n1) << FIELD_BITS) + ((u[S2] ^ n2) << 2 * FIELD_BITS) + moved_add;
    __builtin_memcpy(as_fixed + at, &f, sizeof f);
    __builtin_memcpy(as_moved + at, &m, sizeof m);
  };
  std::size_t i = 0;
  for (; i + WIDTH <= n; i += WIDTH) keys(walk + i, i);
  if (i < n) {
    LatticePoint tail[WIDTH];  // the last points, then the pivot again (in range)
    for (std::size_t j = 0; j < WIDTH; ++j) tail[j] = i + j < n ? walk[i + j] : walk[k];
    keys(tail, i);
  }
  if (any_lane(reinterpret_cast<Keys>((range >> (FIELD_BITS - 1)) != Keys{}))) {
    return Packed::unpackable;
  }
  const std::size_t fixed = k;
  const std::size_t moved = n - 1 - k;
  if (fixed != 0 && moved != 0) {
    // The fixed side is as_fixed[0, k), the moved side as_moved(k, n); PAD goes over the pivot's
    // and the other side's keys after them.
    const Keys pad = Keys{} + PAD;
    __builtin_memcpy(as_fixed + k, &pad, sizeof pad);
    __builtin_memcpy(as_moved + n, &pad, sizeof pad);
    // The shorter side goes key by key against vectors of the longer one: fewer padded lanes.
    const bool meet = fixed <= moved
                          ? any_equal(as_fixed + k - 1, -1, fixed, as_moved + k + 1, moved)
                          : any_equal(as_moved + k + 1, 1, moved, as_fixed, fixed);
    if (meet) return Packed::meet;
  }
  move_points<S0, S1, S2>(walk + k + 1, walk + n, {map.negate(0), map.negate(1), map.negate(2)},
                          {map.offset(0), map.offset(1), map.offset(2)});
  return Packed::apart;
}

}  // namespace

Packed packed_pivot_move(LatticePoint* walk, std::size_t n, std::size_t k, const PivotMap& map) {
  switch (map.source(0) * 9 + map.source(1) * 3 + map.source(2)) {
    case 0 * 9 + 1 * 3 + 2:
      return packed_move<0, 1, 2>(walk, n, k, map);
    case 0 * 9 + 2 * 3 + 1:
      return packed_move<0, 2, 1>(walk, n, k, map);
    case 1 * 9 + 0 * 3 + 2:
      return packed_move<1, 0, 2>(walk, n, k, map);
    case 1 * 9 + 2 * 3 + 0:
      return packed_move<1, 2, 0>(walk, n, k, map);
    case 2 * 9 + 0 * 3 + 1:
      return packed_move<2, 0, 1>(walk, n, k, map);
    default:
      return packed_move<2, 1, 0>(walk, n, k, map);
  }
}

}  // namespace coilwalk::detail
