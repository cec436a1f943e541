// contact_energy.cpp: the pair table of the contact-energy cost, and its evaluation.
//
// The evaluation takes no root per pair: it compares each squared distance with the largest one
// that counts (max_counted_square). Nor does it branch per pair: each row appends the energy of
// every pair to a buffer and moves the buffer's end past it only when the pair counts, and the
// buffer is added to the sum, one energy after the other, whenever it could fill and at the end.
// Those are the additions of the counted energies in pair order from 0.0, so the sum has the bits
// of adding each counted energy as its pair comes. The squares are plain IEEE products and sums
// in one order in every instance (the file builds without contraction into fused multiply-adds).
#include "contact_energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/panic.hpp"

namespace karvel {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The energies of the pairs (i, j), j >= i + kmin, of `seq` in pair order; `seq` is all ASCII, so
// its bytes are its letters.
std::vector<double> pair_table(const ContactEnergyMap& map, std::string_view seq,
                               std::uint32_t kmin) {
  const std::uint64_t m = seq.size();
  std::vector<double> energies;
  if (kmin >= m) return energies;
  const std::uint64_t span = m - kmin;
  const std::uint64_t pairs = span * (span + 1) / 2;
  support::check_capacity(pairs, sizeof(double));
  energies.reserve(static_cast<std::size_t>(pairs));
  for (std::uint64_t i = 0; i + kmin < m; ++i) {
    const char a = seq[i];
    const auto row = map.find(static_cast<unsigned char>(a));
    if (row == map.end()) {
      support::panic(std::string("Contact energies for amino acid ") + a + " could not be found !");
    }
    for (std::uint64_t j = i + kmin; j < m; ++j) {
      const char b = seq[j];
      const auto e = row->second.find(static_cast<unsigned char>(b));
      if (e == row->second.end()) {
        support::panic(std::string("Contact energy for amino acid's pair ") + a + "-" + b +
                       " could not be found !");
      }
      energies.push_back(e->second);
    }
  }
  return energies;
}

// The squared distance of two points, the two first squares added first.
inline double squared_distance(const Point& p, const Point& q) {
  const double dx = p.x - q.x;
  const double dy = p.y - q.y;
  const double dz = p.z - q.z;
  return (dx * dx + dy * dy) + dz * dz;
}

// How many counted energies wait at most before they are added.
constexpr std::size_t ROOM = 256;
// The most pairs of a row compared between two looks at the room left.
constexpr std::size_t SEGMENT = 128;
static_assert(SEGMENT <= ROOM);

// The sum so far and the counted energies that come after it, in pair order.
struct CountedEnergies {
  double sum = 0.0;
  std::size_t count = 0;
  // Three places more than ROOM: a vector of four energies is stored whole.
  alignas(32) double held[ROOM + 3];

  // Adds what is held when `pairs` more could not all be held.
  void make_room(std::size_t pairs) {
    if (count + pairs > ROOM) add_held();
  }

  void add_held() {
    for (std::size_t t = 0; t < count; ++t) sum = sum + held[t];
    count = 0;
  }
};

// The pairs past the table, from (i, j), the k-th pair, on: the first that counts aborts, as it
// would have to read an energy that is not there. Out of line, since only a structure longer
// than its sequence gets here.
[[gnu::noinline]] void abort_if_counted_past_table(const ContactEnergyCost& cost,
                                                   std::span<const Point> structure,
                                                   std::uint64_t i, std::uint64_t j,
                                                   std::uint64_t k) {
  const std::uint64_t n = structure.size();
  while (true) {
    for (; j < n; ++j, ++k) {
      if (squared_distance(structure[i], structure[j]) <= cost.max_square) {
        support::panic("index out of bounds: the len is " + std::to_string(cost.energies.size()) +
                       " but the index is " + std::to_string(k));
      }
    }
    ++i;
    if (i + cost.kmin >= n) return;
    j = i + cost.kmin;
  }
}

// The evaluation's walk over the pairs, in pair order: the pairs within the table go to
// `rows.compare(i, j, len, energies, counted)`, which appends to `counted` the energies (from
// `energies`) of those of the pairs (i, j) .. (i, j + len - 1) that count, SEGMENT or fewer at a
// time; the rest go to abort_if_counted_past_table. Inlined into each instance, so that the
// instance's `compare` is inlined too.
template <class Rows>
[[gnu::always_inline]] inline double sum_counted(const ContactEnergyCost& cost,
                                                 std::span<const Point> structure,
                                                 const Rows& rows) {
  const std::uint64_t n = structure.size();
  const std::uint64_t kmin = cost.kmin;
  const std::uint64_t length = cost.energies.size();
  CountedEnergies counted;
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i + kmin < n; ++i) {
    const std::uint64_t first = i + kmin;
    // k never passes the table's length.
    const std::uint64_t in_table = std::min(n - first, length - k);
    for (std::uint64_t done = 0; done < in_table;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(in_table - done, SEGMENT));
      counted.make_room(len);
      rows.compare(i, first + done, len, cost.energies.data() + k, counted);
      done += len;
      k += len;
    }
    if (first + in_table < n) {
      abort_if_counted_past_table(cost, structure, i, first + in_table, k);
      break;
    }
  }
  counted.add_held();
  return counted.sum;
}

// One pair at a time, straight from the points.
struct ScalarRows {
  std::span<const Point> structure;
  double max_square;

  void compare(std::uint64_t i, std::uint64_t j, std::size_t len, const double* energies,
               CountedEnergies& counted) const {
    const Point p = structure[i];
    const Point* q = structure.data() + j;
    double* held = counted.held;
    std::size_t end = counted.count;
    for (std::size_t t = 0; t < len; ++t) {
      held[end] = energies[t];
      end += squared_distance(p, q[t]) <= max_square;
    }
    counted.count = end;
  }
};

using Evaluate = double (*)(const ContactEnergyCost&, std::span<const Point>);

double evaluate_scalar(const ContactEnergyCost& cost, std::span<const Point> structure) {
  return sum_counted(cost, structure, ScalarRows{structure, cost.max_square});
}

#if defined(__x86_64__)

// For each mask of four lanes: the 32-bit lanes that move the double lanes of the mask, in order,
// to the front (vpermd), and how many there are.
struct PackTable {
  std::int32_t lanes[16][8];
  std::uint8_t count[16];
};

constexpr PackTable make_pack_table() {
  PackTable table{};
  for (int mask = 0; mask < 16; ++mask) {
    int count = 0;
    for (int lane = 0; lane < 4; ++lane) {
      if ((mask >> lane & 1) != 0) {
        table.lanes[mask][2 * count] = 2 * lane;
        table.lanes[mask][2 * count + 1] = 2 * lane + 1;
        ++count;
      }
    }
    table.count[mask] = static_cast<std::uint8_t>(count);
  }
  return table;
}

constexpr PackTable PACK = make_pack_table();

// LIVE[r]: the first r of four lanes, for the last pairs of a row.
alignas(32) constexpr std::int64_t LIVE[4][4] = {
    {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};

// The squared distances from (px, py, pz) to four points, each lane as squared_distance.
[[gnu::target("avx2")]] inline __m256d squares(__m256d px, __m256d py, __m256d pz, const double* x,
                                               const double* y, const double* z) {
  const __m256d dx = _mm256_sub_pd(px, _mm256_loadu_pd(x));
  const __m256d dy = _mm256_sub_pd(py, _mm256_loadu_pd(y));
  const __m256d dz = _mm256_sub_pd(pz, _mm256_loadu_pd(z));
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                       _mm256_mul_pd(dz, dz));
}

// Appends at held[end] the energies of the lanes of `live` whose square is at most `limit`, in
// lane order, and gives the new end; four places are written whatever the count.
[[gnu::target("avx2")]] inline std::size_t append(double* held, std::size_t end, __m256d square,
                                                  __m256d limit, __m256d energies, int live) {
  const int mask = _mm256_movemask_pd(_mm256_cmp_pd(square, limit, _CMP_LE_OQ)) & live;
  const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK.lanes[mask]));
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(energies), lanes);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(held + end), packed);
  return end + PACK.count[mask];
}

// Four pairs at a time, the points' coordinates in three arrays with three places to spare.
struct Avx2Rows {
  const double* x;
  const double* y;
  const double* z;
  double max_square;

  [[gnu::target("avx2")]] void compare(std::uint64_t i, std::uint64_t j, std::size_t len,
                                       const double* energies, CountedEnergies& counted) const {
    const __m256d px = _mm256_set1_pd(x[i]);
    const __m256d py = _mm256_set1_pd(y[i]);
    const __m256d pz = _mm256_set1_pd(z[i]);
    const __m256d limit = _mm256_set1_pd(max_square);
    double* held = counted.held;
    std::size_t end = counted.count;
    std::size_t t = 0;
    for (; t + 4 <= len; t += 4) {
      const __m256d square = squares(px, py, pz, x + j + t, y + j + t, z + j + t);
      end = append(held, end, square, limit, _mm256_loadu_pd(energies + t), 0b1111);
    }
    if (const std::size_t rest = len - t; rest != 0) {
      // The spare places make the last four coordinates readable; the energies past the row's
      // are not read.
      const __m256i live = _mm256_load_si256(reinterpret_cast<const __m256i*>(LIVE[rest]));
      const __m256d square = squares(px, py, pz, x + j + t, y + j + t, z + j + t);
      end =
          append(held, end, square, limit, _mm256_maskload_pd(energies + t, live), (1 << rest) - 1);
    }
    counted.count = end;
  }
};

[[gnu::target("avx2")]] double evaluate_avx2(const ContactEnergyCost& cost,
                                             std::span<const Point> structure) {
  const std::size_t n = structure.size();
  // The coordinates live on the stack, which holds only so many.
  if (n > detail::AVX2_POINTS) return evaluate_scalar(cost, structure);
  alignas(32) double x[detail::AVX2_POINTS + 3];
  alignas(32) double y[detail::AVX2_POINTS + 3];
  alignas(32) double z[detail::AVX2_POINTS + 3];
  for (std::size_t t = 0; t < n; ++t) {
    x[t] = structure[t].x;
    y[t] = structure[t].y;
    z[t] = structure[t].z;
  }
  for (std::size_t t = n; t < n + 3; ++t) x[t] = y[t] = z[t] = 0.0;
  return sum_counted(cost, structure, Avx2Rows{x, y, z, cost.max_square});
}

Evaluate avx2_instance() { return __builtin_cpu_supports("avx2") ? evaluate_avx2 : nullptr; }
#else
Evaluate avx2_instance() { return nullptr; }
#endif

// The instance, or null where the CPU cannot run it.
Evaluate instance(detail::ContactKernel kernel) {
  switch (kernel) {
    case detail::ContactKernel::scalar:
      return evaluate_scalar;
    case detail::ContactKernel::avx2:
      return avx2_instance();
    case detail::ContactKernel::best:
      break;
  }
  static const Evaluate best = avx2_instance() != nullptr ? avx2_instance() : evaluate_scalar;
  return best;
}

}  // namespace

double max_counted_square(double dmax) {
  // No square root is negative or NaN, and sqrt(+0) = +0 counts for a dmax of -0.0 too.
  if (!(dmax >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  // Every root but NaN's is at most +inf: sqrt(+inf) = +inf.
  if (dmax == INF) return INF;
  // The rounded square of dmax, its overflow brought back to the largest double, is an ulp or so
  // from the answer: step down while its root is past dmax, then up while the next one's is not.
  // Both steps end: sqrt(0) <= dmax, and sqrt(+inf) > dmax.
  double s = std::min(dmax * dmax, std::numeric_limits<double>::max());
  while (!(std::sqrt(s) <= dmax)) s = std::nextafter(s, 0.0);
  while (std::sqrt(std::nextafter(s, INF)) <= dmax) s = std::nextafter(s, INF);
  return s;
}

ContactEnergyCost build_contact_energy_cost(const ContactEnergyMap& map, std::string_view seq,
                                            std::uint32_t kmin, double dmax) {
  // The walks have one point per byte of `seq` and the table one entry per pair of letters; they
  // agree only when every letter is one byte.
  for (const char c : seq) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      support::panic("Contact energies need a sequence of ASCII letters !");
    }
  }
  return ContactEnergyCost{dmax, pair_table(map, seq, kmin), kmin, max_counted_square(dmax)};
}

double evaluate_contact_energy(const ContactEnergyCost& cost, std::span<const Point> structure) {
  return instance(detail::ContactKernel::best)(cost, structure);
}

namespace detail {

bool contact_kernel_supported(ContactKernel kernel) { return instance(kernel) != nullptr; }

double evaluate_contact_energy_with(ContactKernel kernel, const ContactEnergyCost& cost,
                                    std::span<const Point> structure) {
  const Evaluate evaluate = instance(kernel);
  if (evaluate == nullptr) support::panic("the AVX2 contact energy needs a CPU with AVX2");
  return evaluate(cost, structure);
}

}  // namespace detail

}  // namespace karvel
