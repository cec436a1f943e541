// tight_pipeline_bench.cpp: the work of one `stats` call on trp-cage done by a small pipeline
// written for this one case and nothing else, as the limit the module is measured against.
//
// The case is the one of stats_phases_bench: 20 residues, the 38 NMR models, the contact energies
// of Miyazawa and Jernigan (kmin 1, dmax 7.8), 10000 pivot samples with thermalization factor 100
// and autocorrelation factor 10, bonds of 3.8. The pipeline shares no code with the module's
// sampling, RMSD, contact or ranking code; it reads only the lattices' step vectors and point
// groups. Per lattice it does the same work:
//   - the pivot chain: the same initial walk, pivot index uniform in [0, n - 1), a uniform group
//     element, the move kept when the walk stays self-avoiding; thermalized by n * 100 successful
//     pivots, then autocorrelation factor * successes / failures (truncated) attempts per sample;
//     its own generator (wyrand) and an AVX2 self-avoidance test on packed coordinates;
//   - the structure: each coordinate times 3.8 / the lattice's bond length;
//   - the contact energy: the counted pairs' energies added in pair order from 0.0; pairs are
//     told apart on the integer squared distance, which decides exactly as the squared distance of
//     the structure's points does (checked at set-up against every possible integer distance);
//   - the least RMSD over the models: Theobald's quaternion characteristic polynomial, Newton on
//     the quartic, four models per AVX2 register, the models centred once;
//   - Spearman's coefficient of the costs and RMSDs, ties given their average rank, by a radix
//     sort.
// Before timing, main() checks every piece against the module on sampled walks (the pivot moves,
// the structures and contact energies to the bit, the RMSDs to 1e-9, Spearman's coefficient to
// 1e-12) and aborts if one disagrees.
//
// Rows per lattice: tight_pipeline (one call: thermalization and 10000 samples scored and
// ranked), tight_superposition (the least RMSD of one structure over the 38 models, with
// `per_superposition`, the time divided by 38 models) and tight_pivot_attempt (one attempt of the
// thermalized chain, with its acceptance).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "coilwalk/lattice.hpp"
#include "coilwalk/pivot.hpp"
#include "contact_energy.hpp"
#include "correlation/correlation.hpp"
#include "rmsd.hpp"
#include "sampling.hpp"

#define TIGHT_AVX2 [[gnu::target("avx2,fma")]]

namespace {

using namespace bench_data::trp_cage_call;
// Points held in three vectors of eight 32-bit lanes; a walk of up to 24 points stays within 23
// of the origin on every axis, so a point packs into x + 64 y + 4096 z without two sharing a key.
constexpr std::uint32_t LANES = 24;
constexpr std::uint32_t MODELS_PER_BLOCK = 4;
constexpr std::size_t POOL = 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tight_pipeline_bench: CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

__extension__ typedef unsigned __int128 Wide;

// wyrand: one 64-bit multiply per draw, its state a counter.
struct Rng {
  std::uint64_t state;

  std::uint64_t next() {
    state += 0xa0761d6478bd642fULL;
    const Wide m = static_cast<Wide>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }
};

// Lemire's unbiased draw from [0, range) out of a 32-bit value, drawing again (rarely) from `rng`.
inline std::uint32_t below(std::uint32_t bits, std::uint32_t range, Rng& rng) {
  std::uint64_t m = static_cast<std::uint64_t>(bits) * range;
  if (static_cast<std::uint32_t>(m) < range) {
    const std::uint32_t threshold = (0u - range) % range;
    while (static_cast<std::uint32_t>(m) < threshold) {
      m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rng.next())) * range;
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// A group element as the pivot applies it: output coordinate r is
// pivot[r] + sign[r] (q[source[r]] - pivot[source[r]]), sign as a mask (0 or -1).
struct Element {
  std::int32_t source[3];
  std::int32_t negate[3];
};

template <class L>
std::vector<Element> elements() {
  std::vector<Element> out;
  for (const coilwalk::SymmetryMatrix& m : L::GROUP) {
    Element e{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const std::int32_t v = m.m[static_cast<std::size_t>(r * 3 + c)];
        if (v == 0) continue;
        e.source[r] = c;
        e.negate[r] = v < 0 ? -1 : 0;
      }
    }
    out.push_back(e);
  }
  return out;
}

// The walk, coordinate by coordinate, and each point's key; lanes past the walk hold zeros.
struct alignas(32) Walk {
  std::int32_t c[3][LANES];
  std::int32_t key[LANES];
};

template <class L>
Walk initial_walk(std::uint32_t n) {
  Walk w{};
  std::int32_t p[3] = {0, 0, 0};
  for (std::uint32_t i = 1; i < n; ++i) {
    // The diamond lattice alternates two steps, and odd sites step by the negated vectors.
    const coilwalk::LatticePoint v = L::VECTORS[L::ALTERNATING ? i % 2 : 0];
    const bool odd = L::ALTERNATING && ((p[0] + p[1] + p[2]) & 1) != 0;
    p[0] += odd ? -v.x : v.x;
    p[1] += odd ? -v.y : v.y;
    p[2] += odd ? -v.z : v.z;
    for (int a = 0; a < 3; ++a) w.c[a][i] = p[a];
  }
  for (std::uint32_t i = 0; i < n; ++i) w.key[i] = w.c[0][i] + 64 * w.c[1][i] + 4096 * w.c[2][i];
  return w;
}

TIGHT_AVX2 inline __m256i lane_index(int v) {
  return _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(8 * v));
}

// No key of a point is either of these.
constexpr std::int32_t NOT_MOVED = 1 << 28;
constexpr std::int32_t NOT_FIXED = 1 << 29;

struct Chain {
  Walk w;
  std::uint32_t n;
  std::uint32_t group_size;
  const Element* group;
  Rng rng;
  std::uint32_t attempts = 0;  // per sample
};

// The pivot move about point k by element e: kept, and true, when no point before the pivot meets
// a moved point after it (each side is self-avoiding already, and the map is one to one).
TIGHT_AVX2 inline bool pivot_move(Chain& ch, std::uint32_t k, const Element& e) {
  Walk& w = ch.w;
  const auto ki = static_cast<int>(k);
  const __m256i kv = _mm256_set1_epi32(ki);
  const __m256i nv = _mm256_set1_epi32(static_cast<int>(ch.n));
  __m256i moved[3][3];
  for (int r = 0; r < 3; ++r) {
    const std::int32_t* src = w.c[e.source[r]];
    const __m256i ps = _mm256_set1_epi32(src[k]);
    const __m256i pr = _mm256_set1_epi32(w.c[r][k]);
    const __m256i neg = _mm256_set1_epi32(e.negate[r]);
    for (int v = 0; v < 3; ++v) {
      const __m256i d =
          _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(src) + v), ps);
      moved[r][v] = _mm256_add_epi32(_mm256_sub_epi32(_mm256_xor_si256(d, neg), neg), pr);
    }
  }
  alignas(32) std::int32_t new_key[LANES];
  __m256i after[3];
  for (int v = 0; v < 3; ++v) {
    const __m256i key = _mm256_add_epi32(
        moved[0][v],
        _mm256_add_epi32(_mm256_slli_epi32(moved[1][v], 6), _mm256_slli_epi32(moved[2][v], 12)));
    const __m256i lane = lane_index(v);
    after[v] = _mm256_and_si256(_mm256_cmpgt_epi32(lane, kv), _mm256_cmpgt_epi32(nv, lane));
    _mm256_store_si256(reinterpret_cast<__m256i*>(new_key) + v, key);
  }
  __m256i hit = _mm256_setzero_si256();
  const std::uint32_t fixed = k;
  const std::uint32_t moving = ch.n - 1 - k;
  if (fixed <= moving) {
    // Each fixed point against the moved keys, the other lanes made unmatchable.
    __m256i other[3];
    for (int v = 0; v < 3; ++v) {
      other[v] = _mm256_blendv_epi8(
          _mm256_set1_epi32(NOT_MOVED),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(new_key) + v), after[v]);
    }
    for (std::uint32_t i = 0; i < fixed; ++i) {
      const __m256i b = _mm256_set1_epi32(w.key[i]);
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[0]));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[1]));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[2]));
    }
  } else {
    __m256i other[3];
    for (int v = 0; v < 3; ++v) {
      const __m256i before = _mm256_cmpgt_epi32(kv, lane_index(v));
      other[v] = _mm256_blendv_epi8(_mm256_set1_epi32(NOT_FIXED),
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(w.key) + v),
                                    before);
    }
    for (std::uint32_t j = k + 1; j < ch.n; ++j) {
      const __m256i b = _mm256_set1_epi32(new_key[j]);
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[0]));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[1]));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(b, other[2]));
    }
  }
  if (!_mm256_testz_si256(hit, hit)) return false;
  for (int v = 0; v < 3; ++v) {
    for (int r = 0; r < 3; ++r) {
      __m256i* q = reinterpret_cast<__m256i*>(w.c[r]) + v;
      _mm256_store_si256(q, _mm256_blendv_epi8(_mm256_load_si256(q), moved[r][v], after[v]));
    }
    __m256i* q = reinterpret_cast<__m256i*>(w.key) + v;
    _mm256_store_si256(
        q, _mm256_blendv_epi8(_mm256_load_si256(q),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(new_key) + v),
                              after[v]));
  }
  return true;
}

// The pivot index first, from the high half of one draw, then the element from the low half.
TIGHT_AVX2 inline bool try_pivot(Chain& ch) {
  const std::uint64_t bits = ch.rng.next();
  const std::uint32_t k = below(static_cast<std::uint32_t>(bits >> 32), ch.n - 1, ch.rng);
  const std::uint32_t g = below(static_cast<std::uint32_t>(bits), ch.group_size, ch.rng);
  return pivot_move(ch, k, ch.group[g]);
}

template <class L>
TIGHT_AVX2 Chain thermalized_chain(std::uint32_t n, const std::vector<Element>& group,
                                   std::uint64_t seed) {
  Chain ch{initial_walk<L>(n), n, static_cast<std::uint32_t>(group.size()), group.data(),
           Rng{seed}};
  const std::uint32_t total = n * THERMALIZATION_FACTOR;
  std::uint32_t failures = 0;
  for (std::uint32_t done = 0; done < total;) {
    const bool kept = try_pivot(ch);
    done += kept;
    failures += !kept;
  }
  if (failures == 0) {
    ch.attempts = AUTOCORRELATION_FACTOR;
  } else {
    const double x = AUTOCORRELATION_FACTOR * (static_cast<double>(total) / failures);
    ch.attempts = x >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(x);
  }
  return ch;
}

TIGHT_AVX2 inline void next_sample(Chain& ch) {
  for (std::uint32_t i = 0; i < ch.attempts; ++i) try_pivot(ch);
}

struct alignas(32) Quad {
  double lane[4];
};

// What stays the same over the calls of one lattice: the models, blocked and centred, the pair
// energies and the contact threshold, the scale.
struct Setup {
  std::uint32_t n = 0;
  std::uint32_t models = 0;
  std::uint32_t blocks = 0;
  double scale = 0.0;
  double scale2 = 0.0;
  // Model m, point i, coordinate a at ((m / 4 * n + i) * 3 + a) * 4 + m % 4; lanes past the last
  // model repeat model 0 and are never chosen.
  std::vector<Quad> centred;
  std::vector<double> spread;  // per block lane: the model's sum of squared centred coordinates
  double energy[LANES][LANES] = {};
  std::int32_t max_d2 = 0;  // the largest integer squared distance that counts
  std::vector<Element> group;
};

template <class L>
Setup make_setup(const std::vector<karvel::Structure>& models,
                 const std::map<char, std::map<char, double>>& energies, const std::string& seq) {
  Setup s;
  s.n = static_cast<std::uint32_t>(seq.size());
  if (s.n < 2 || s.n > LANES) fail("the pipeline holds walks of 2 to 24 points");
  s.models = static_cast<std::uint32_t>(models.size());
  s.blocks = (s.models + MODELS_PER_BLOCK - 1) / MODELS_PER_BLOCK;
  s.scale = ARC_LENGTH / L::BOND_LENGTH;
  s.scale2 = s.scale * s.scale;
  const std::size_t n = s.n;
  s.centred.assign(std::size_t{s.blocks} * n * 3, Quad{});
  s.spread.assign(std::size_t{s.blocks} * MODELS_PER_BLOCK, 0.0);
  for (std::size_t m = 0; m < std::size_t{s.blocks} * MODELS_PER_BLOCK; ++m) {
    const karvel::Structure& model = models[m < s.models ? m : 0];
    double mean[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
      mean[0] += model[i].x;
      mean[1] += model[i].y;
      mean[2] += model[i].z;
    }
    for (double& c : mean) c /= static_cast<double>(n);
    double spread = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double q[3] = {model[i].x - mean[0], model[i].y - mean[1], model[i].z - mean[2]};
      for (std::size_t a = 0; a < 3; ++a) {
        s.centred[(m / 4 * n + i) * 3 + a].lane[m % 4] = q[a];
        spread += q[a] * q[a];
      }
    }
    s.spread[m] = spread;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + KMIN; j < n; ++j) {
      s.energy[i][j] = energies.at(seq[i]).at(seq[j]);
    }
  }
  // A squared distance of d2 steps' worth is d2 * scale^2 up to a few ulps of rounding in the
  // structure's coordinates; every integer d2 a walk can reach lies far enough from the limit
  // that the rounding cannot move it across, so the integer comparison is the exact one.
  const double limit = karvel::max_counted_square(DMAX);
  s.max_d2 = -1;
  const std::int32_t reach = static_cast<std::int32_t>(3 * (2 * (n - 1)) * (2 * (n - 1)));
  for (std::int32_t d2 = 0; d2 <= reach; ++d2) {
    const double square = d2 * s.scale2;
    if (std::abs(square - limit) <= 1e-9 * limit) {
      fail("an integer squared distance lies at the contact limit; the integer test would not do");
    }
    if (square <= limit) s.max_d2 = d2;
  }
  s.group = elements<L>();
  return s;
}

// A walk's structure, coordinate by coordinate: each coordinate converted to a double and
// multiplied once by the scale, as the module converts them.
struct alignas(32) Coordinates {
  double c[3][LANES];
};

TIGHT_AVX2 inline void to_structure(const Setup& s, const Walk& w, Coordinates& out) {
  const __m256d scale = _mm256_set1_pd(s.scale);
  for (int a = 0; a < 3; ++a) {
    for (int v = 0; v < 6; ++v) {
      const __m128i ints = _mm_load_si128(reinterpret_cast<const __m128i*>(w.c[a]) + v);
      _mm256_store_pd(out.c[a] + 4 * v, _mm256_mul_pd(_mm256_cvtepi32_pd(ints), scale));
    }
  }
}

// The contact energy: the counted pairs' energies added in pair order, row after row.
TIGHT_AVX2 inline double contact_energy(const Setup& s, const Walk& w) {
  const __m256i limit = _mm256_set1_epi32(s.max_d2 + 1);
  const std::uint32_t n = s.n;
  double sum = 0.0;
  for (std::uint32_t i = 0; i + KMIN < n; ++i) {
    const __m256i px = _mm256_set1_epi32(w.c[0][i]);
    const __m256i py = _mm256_set1_epi32(w.c[1][i]);
    const __m256i pz = _mm256_set1_epi32(w.c[2][i]);
    std::uint32_t bits = 0;
    for (int v = static_cast<int>((i + KMIN) / 8); v < 3 && 8 * v < static_cast<int>(n); ++v) {
      const __m256i dx =
          _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(w.c[0]) + v), px);
      const __m256i dy =
          _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(w.c[1]) + v), py);
      const __m256i dz =
          _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(w.c[2]) + v), pz);
      const __m256i d2 =
          _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), _mm256_mullo_epi32(dy, dy)),
                           _mm256_mullo_epi32(dz, dz));
      const auto mask = static_cast<std::uint32_t>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, d2))));
      bits |= mask << (8 * v);
    }
    // Only the pairs (i, j), i + kmin <= j < n.
    bits &= ((1u << n) - 1) & ~((1u << (i + KMIN)) - 1);
    const double* row = s.energy[i];
    while (bits != 0) {
      sum += row[std::countr_zero(bits)];
      bits &= bits - 1;
    }
  }
  return sum;
}

// a d - b c, four lanes at once.
TIGHT_AVX2 inline __m256d minor(__m256d a, __m256d d, __m256d b, __m256d c) {
  return _mm256_fmsub_pd(a, d, _mm256_mul_pd(b, c));
}

// The least RMSD over the models of the structure `p` of walk `w`. The covariance of each model
// with the structure needs no centring of the structure (the models are centred); the structure's
// own spread comes exactly from the walk's integer sums.
TIGHT_AVX2 inline double min_rmsd(const Setup& s, const Walk& w, const Coordinates& p) {
  const std::uint32_t n = s.n;
  std::int64_t sum[3] = {0, 0, 0};
  std::int64_t sum2 = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) {
      const std::int32_t c = w.c[a][i];
      sum[a] += c;
      sum2 += std::int64_t{c} * c;
    }
  }
  const std::int64_t spread_n =
      static_cast<std::int64_t>(n) * sum2 - sum[0] * sum[0] - sum[1] * sum[1] - sum[2] * sum[2];
  const double ga = static_cast<double>(spread_n) * s.scale2 / n;
  constexpr std::uint32_t MAX_BLOCKS = 16;
  if (s.blocks > MAX_BLOCKS) fail("too many models");
  __m256d c2[MAX_BLOCKS], c1[MAX_BLOCKS], c0[MAX_BLOCKS], e0[MAX_BLOCKS];
  const double* q = s.centred.data()->lane;
  for (std::uint32_t b = 0; b < s.blocks; ++b) {
    __m256d h[9];
    for (__m256d& x : h) x = _mm256_setzero_pd();
    for (std::uint32_t i = 0; i < n; ++i, q += 12) {
      const __m256d qx = _mm256_load_pd(q);
      const __m256d qy = _mm256_load_pd(q + 4);
      const __m256d qz = _mm256_load_pd(q + 8);
      const __m256d px = _mm256_broadcast_sd(&p.c[0][i]);
      const __m256d py = _mm256_broadcast_sd(&p.c[1][i]);
      const __m256d pz = _mm256_broadcast_sd(&p.c[2][i]);
      h[0] = _mm256_fmadd_pd(px, qx, h[0]);
      h[1] = _mm256_fmadd_pd(px, qy, h[1]);
      h[2] = _mm256_fmadd_pd(px, qz, h[2]);
      h[3] = _mm256_fmadd_pd(py, qx, h[3]);
      h[4] = _mm256_fmadd_pd(py, qy, h[4]);
      h[5] = _mm256_fmadd_pd(py, qz, h[5]);
      h[6] = _mm256_fmadd_pd(pz, qx, h[6]);
      h[7] = _mm256_fmadd_pd(pz, qy, h[7]);
      h[8] = _mm256_fmadd_pd(pz, qz, h[8]);
    }
    const __m256d sxx = h[0], sxy = h[1], sxz = h[2], syx = h[3], syy = h[4], syz = h[5],
                  szx = h[6], szy = h[7], szz = h[8];
    // Horn's key matrix K, symmetric and traceless: its largest eigenvalue is the largest root
    // of det(K - x I) = x^4 + c2 x^2 + c1 x + c0.
    const __m256d k00 = _mm256_add_pd(_mm256_add_pd(sxx, syy), szz);
    const __m256d k01 = _mm256_sub_pd(syz, szy);
    const __m256d k02 = _mm256_sub_pd(szx, sxz);
    const __m256d k03 = _mm256_sub_pd(sxy, syx);
    const __m256d k11 = _mm256_sub_pd(_mm256_sub_pd(sxx, syy), szz);
    const __m256d k12 = _mm256_add_pd(sxy, syx);
    const __m256d k13 = _mm256_add_pd(szx, sxz);
    const __m256d k22 = _mm256_sub_pd(_mm256_sub_pd(syy, sxx), szz);
    const __m256d k23 = _mm256_add_pd(syz, szy);
    const __m256d k33 = _mm256_sub_pd(_mm256_sub_pd(szz, sxx), syy);
    __m256d frob = _mm256_mul_pd(h[0], h[0]);
    for (int t = 1; t < 9; ++t) frob = _mm256_fmadd_pd(h[t], h[t], frob);
    c2[b] = _mm256_mul_pd(_mm256_set1_pd(-2.0), frob);
    // det H by its first row.
    const __m256d det_h = _mm256_add_pd(
        _mm256_sub_pd(_mm256_mul_pd(sxx, _mm256_fmsub_pd(syy, szz, _mm256_mul_pd(syz, szy))),
                      _mm256_mul_pd(sxy, _mm256_fmsub_pd(syx, szz, _mm256_mul_pd(syz, szx)))),
        _mm256_mul_pd(sxz, _mm256_fmsub_pd(syx, szy, _mm256_mul_pd(syy, szx))));
    c1[b] = _mm256_mul_pd(_mm256_set1_pd(-8.0), det_h);
    // det K by the 2x2 minors of its first two rows and of its last two.
    const __m256d s0 = minor(k00, k11, k01, k01);
    const __m256d s1 = minor(k00, k12, k02, k01);
    const __m256d s2 = minor(k00, k13, k03, k01);
    const __m256d s3 = minor(k01, k12, k02, k11);
    const __m256d s4 = minor(k01, k13, k03, k11);
    const __m256d s5 = minor(k02, k13, k03, k12);
    const __m256d r5 = minor(k22, k33, k23, k23);
    const __m256d r4 = minor(k12, k33, k23, k13);
    const __m256d r3 = minor(k12, k23, k22, k13);
    const __m256d r2 = minor(k02, k33, k23, k03);
    const __m256d r1 = minor(k02, k23, k22, k03);
    const __m256d r0 = minor(k02, k13, k12, k03);
    c0[b] =
        _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(s0, r5), _mm256_mul_pd(s1, r4)),
                                    _mm256_add_pd(_mm256_mul_pd(s2, r3), _mm256_mul_pd(s3, r2))),
                      _mm256_sub_pd(_mm256_mul_pd(s5, r0), _mm256_mul_pd(s4, r1)));
    e0[b] = _mm256_mul_pd(_mm256_set1_pd(0.5),
                          _mm256_add_pd(_mm256_set1_pd(ga), _mm256_loadu_pd(&s.spread[4 * b])));
  }
  // Newton from (G_a + G_b) / 2, which bounds the largest root from above, all blocks in step so
  // that their divisions overlap; a lane stops once its step is below 1e-11 of its root.
  __m256d lambda[MAX_BLOCKS];
  __m256d done[MAX_BLOCKS];
  for (std::uint32_t b = 0; b < s.blocks; ++b) {
    lambda[b] = e0[b];
    done[b] = _mm256_setzero_pd();
  }
  const __m256d tol = _mm256_set1_pd(1e-11);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (int iteration = 0; iteration < 50; ++iteration) {
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (std::uint32_t b = 0; b < s.blocks; ++b) {
      const __m256d x = lambda[b];
      const __m256d x2 = _mm256_mul_pd(x, x);
      const __m256d poly =
          _mm256_fmadd_pd(_mm256_fmadd_pd(_mm256_add_pd(x2, c2[b]), x, c1[b]), x, c0[b]);
      const __m256d slope = _mm256_fmadd_pd(
          _mm256_fmadd_pd(_mm256_set1_pd(4.0), x2, _mm256_add_pd(c2[b], c2[b])), x, c1[b]);
      const __m256d step = _mm256_andnot_pd(done[b], _mm256_div_pd(poly, slope));
      const __m256d next = _mm256_sub_pd(x, step);
      lambda[b] = next;
      // A NaN step (a flat polynomial at a double root) counts as done too.
      done[b] = _mm256_or_pd(
          done[b], _mm256_cmp_pd(_mm256_and_pd(step, abs_mask),
                                 _mm256_mul_pd(tol, _mm256_and_pd(next, abs_mask)), _CMP_NGT_UQ));
      all = _mm256_and_pd(all, done[b]);
    }
    if (_mm256_movemask_pd(all) == 0xf) break;
  }
  // The least of G_a + G_b - 2 lambda over the real models, then one root.
  __m256d least = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  for (std::uint32_t b = 0; b < s.blocks; ++b) {
    __m256d r = _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_sub_pd(e0[b], lambda[b]));
    const std::uint32_t real = std::min(MODELS_PER_BLOCK, s.models - 4 * b);
    if (real < MODELS_PER_BLOCK) {
      const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
      const __m256i keep = _mm256_cmpgt_epi64(_mm256_set1_epi64x(real), lane);
      r = _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::infinity()), r,
                           _mm256_castsi256_pd(keep));
    }
    least = _mm256_min_pd(least, r);
  }
  alignas(32) double out[4];
  _mm256_store_pd(out, least);
  const double best = std::min(std::min(out[0], out[1]), std::min(out[2], out[3]));
  return std::sqrt(std::max(best, 0.0) / n);
}

// Doubles mapped to unsigned keys in the same order (-0.0 as +0.0).
inline std::uint64_t order_key(double x) {
  const auto u = std::bit_cast<std::uint64_t>(x + 0.0);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

struct Keyed {
  std::uint64_t key;
  std::uint32_t index;
};

// 0-based ranks, ties at the mean of their positions: an LSD radix sort by 11-bit digits that
// skips the digits all keys share.
void fractional_ranks(const std::vector<double>& x, std::vector<Keyed>& a, std::vector<Keyed>& b,
                      std::vector<double>& rank) {
  constexpr int DIGITS = 6;
  constexpr int BITS = 11;
  constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
  const std::size_t n = x.size();
  a.resize(n);
  b.resize(n);
  rank.resize(n);
  static std::uint32_t count[DIGITS][BUCKETS];
  std::memset(count, 0, sizeof count);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = order_key(x[i]);
    a[i] = {key, static_cast<std::uint32_t>(i)};
    for (int d = 0; d < DIGITS; ++d) ++count[d][(key >> (BITS * d)) & (BUCKETS - 1)];
  }
  for (int d = 0; d < DIGITS; ++d) {
    std::uint32_t* c = count[d];
    if (c[(a[0].key >> (BITS * d)) & (BUCKETS - 1)] == n) continue;
    std::uint32_t start = 0;
    for (std::size_t t = 0; t < BUCKETS; ++t) {
      const std::uint32_t here = c[t];
      c[t] = start;
      start += here;
    }
    for (std::size_t i = 0; i < n; ++i) b[c[(a[i].key >> (BITS * d)) & (BUCKETS - 1)]++] = a[i];
    a.swap(b);
  }
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && a[j].key == a[i].key) ++j;
    const double r = 0.5 * static_cast<double>(i + j - 1);
    for (std::size_t t = i; t < j; ++t) rank[a[t].index] = r;
    i = j;
  }
}

struct Workspace {
  std::vector<double> costs, rmsds, rank_x, rank_y;
  std::vector<Keyed> a, b;
};

double spearman(Workspace& ws) {
  fractional_ranks(ws.costs, ws.a, ws.b, ws.rank_x);
  fractional_ranks(ws.rmsds, ws.a, ws.b, ws.rank_y);
  const std::size_t n = ws.costs.size();
  const double mean = 0.5 * static_cast<double>(n - 1);
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = ws.rank_x[i] - mean;
    const double dy = ws.rank_y[i] - mean;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return sxy / std::sqrt(sxx * syy);
}

// The whole call: thermalization, the samples scored, their ranking.
template <class L>
TIGHT_AVX2 double pipeline(const Setup& s, std::uint64_t seed, Workspace& ws) {
  Chain ch = thermalized_chain<L>(s.n, s.group, seed);
  ws.costs.resize(SAMPLES);
  ws.rmsds.resize(SAMPLES);
  Coordinates structure;
  for (std::uint32_t t = 0; t < SAMPLES; ++t) {
    next_sample(ch);
    to_structure(s, ch.w, structure);
    ws.costs[t] = contact_energy(s, ch.w);
    ws.rmsds[t] = min_rmsd(s, ch.w, structure);
  }
  return spearman(ws);
}

struct Inputs {
  std::string seq;
  std::vector<karvel::Structure> models;
  std::map<char, std::map<char, double>> energies;
};

const Inputs& inputs() {
  static const Inputs in{bench_data::load_sequence("1l2y_ca.json"),
                         bench_data::load_models("1l2y_ca.json"),
                         bench_data::load_pair_energies("miyazawa_jernigan_1996.json")};
  return in;
}

template <class L>
const Setup& setup() {
  static const Setup s = make_setup<L>(inputs().models, inputs().energies, inputs().seq);
  return s;
}

std::uint64_t seed() {
  return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

coilwalk::Walk to_walk(const Walk& w, std::uint32_t n) {
  coilwalk::Walk out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = {w.c[0][i], w.c[1][i], w.c[2][i]};
  return out;
}

// Every piece against the module on the same walks.
template <class L>
TIGHT_AVX2 void check(const std::string& name) {
  const Setup& s = setup<L>();
  const Inputs& in = inputs();
  const std::string where = name + ": ";
  // The pivot moves: the same accept or reject, the same walk, from the same pivot and element.
  auto reference = coilwalk::new_pivot_chain(L{}, s.n, coilwalk::thread_rng(), 0, 1);
  Chain ch = thermalized_chain<L>(s.n, s.group, seed());
  if (to_walk(initial_walk<L>(s.n), s.n) != reference.walk) {
    fail(where + "the initial walk differs from coilwalk's");
  }
  Rng pick{seed()};
  for (int t = 0; t < 5000; ++t) {
    const std::uint32_t k = static_cast<std::uint32_t>(pick.next() % (s.n - 1));
    const std::uint32_t g = static_cast<std::uint32_t>(pick.next() % s.group.size());
    reference.walk = to_walk(ch.w, s.n);
    const bool theirs = coilwalk::detail::pivot_move(reference, k, L::GROUP[g]);
    const bool ours = pivot_move(ch, k, s.group[g]);
    if (ours != theirs || to_walk(ch.w, s.n) != reference.walk) {
      fail(where + "a pivot move differs from coilwalk's");
    }
    for (std::uint32_t i = 0; i < s.n; ++i) {
      if (ch.w.key[i] != ch.w.c[0][i] + 64 * ch.w.c[1][i] + 4096 * ch.w.c[2][i]) {
        fail(where + "a stale key");
      }
    }
  }
  // Structures, contact energies and RMSDs of sampled walks.
  const karvel::GroundTruth gt = karvel::ground_truth_from_models(in.models);
  karvel::ContactEnergyMap map;
  for (const auto& [a, row] : in.energies) {
    for (const auto& [b, e] : row)
      map[static_cast<unsigned char>(a)][static_cast<unsigned char>(b)] = e;
  }
  const karvel::ContactEnergyCost cost = karvel::build_contact_energy_cost(map, in.seq, KMIN, DMAX);
  double worst = 0.0;
  for (int t = 0; t < 500; ++t) {
    next_sample(ch);
    const karvel::Structure theirs = karvel::walk_to_structure(to_walk(ch.w, s.n), s.scale);
    Coordinates ours;
    to_structure(s, ch.w, ours);
    for (std::uint32_t i = 0; i < s.n; ++i) {
      if (std::bit_cast<std::uint64_t>(ours.c[0][i]) != std::bit_cast<std::uint64_t>(theirs[i].x) ||
          std::bit_cast<std::uint64_t>(ours.c[1][i]) != std::bit_cast<std::uint64_t>(theirs[i].y) ||
          std::bit_cast<std::uint64_t>(ours.c[2][i]) != std::bit_cast<std::uint64_t>(theirs[i].z)) {
        fail(where + "a structure differs from walk_to_structure's");
      }
    }
    const double e_ours = contact_energy(s, ch.w);
    const double e_theirs = karvel::evaluate_contact_energy(cost, theirs);
    if (std::bit_cast<std::uint64_t>(e_ours) != std::bit_cast<std::uint64_t>(e_theirs)) {
      fail(where + "contact energy " + std::to_string(e_ours) + " against " +
           std::to_string(e_theirs));
    }
    const double r_ours = min_rmsd(s, ch.w, ours);
    const double r_theirs = karvel::min_rmsd(gt, theirs);
    worst = std::max(worst, std::abs(r_ours - r_theirs));
    if (!(std::abs(r_ours - r_theirs) <= 1e-9)) {
      fail(where + "least RMSD " + std::to_string(r_ours) + " against " + std::to_string(r_theirs));
    }
  }
  // Spearman's coefficient of one call's scores, ties and all.
  Workspace ws;
  const double rho = pipeline<L>(s, seed(), ws);
  const double theirs = correlation::spearman(ws.costs, ws.rmsds);
  if (!(std::abs(rho - theirs) <= 1e-12)) {
    fail(where + "Spearman " + std::to_string(rho) + " against " + std::to_string(theirs));
  }
  std::fprintf(stderr,
               "tight_pipeline_bench: %s agrees with the module (largest RMSD difference %.1e, "
               "Spearman difference %.1e)\n",
               name.c_str(), worst, std::abs(rho - theirs));
}

template <class L>
void tight_pipeline(benchmark::State& state) {
  const Setup& s = setup<L>();
  Workspace ws;
  double rho = 0.0;
  Rng seeds{seed()};
  for (auto _ : state) {
    const double r = pipeline<L>(s, seeds.next(), ws);
    benchmark::DoNotOptimize(r);
    rho = r;
  }
  state.counters["samples"] = SAMPLES;
  state.counters["correlation"] = rho;
  state.counters["attempts"] = thermalized_chain<L>(s.n, s.group, seeds.next()).attempts;
}

template <class L>
void tight_superposition(benchmark::State& state) {
  const Setup& s = setup<L>();
  std::vector<Walk> walks;
  std::vector<Coordinates> structures(POOL);
  Chain ch = thermalized_chain<L>(s.n, s.group, seed());
  for (std::size_t i = 0; i < POOL; ++i) {
    next_sample(ch);
    walks.push_back(ch.w);
    to_structure(s, ch.w, structures[i]);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(min_rmsd(s, walks[i], structures[i]));
    i = (i + 1) % POOL;
  }
  state.counters["models"] = s.models;
  state.counters["per_superposition"] = benchmark::Counter(
      s.models, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class L>
void tight_pivot_attempt(benchmark::State& state) {
  const Setup& s = setup<L>();
  Chain ch = thermalized_chain<L>(s.n, s.group, seed());
  std::int64_t kept = 0;
  for (auto _ : state) {
    kept += try_pivot(ch);
    benchmark::DoNotOptimize(ch.w.c);
  }
  state.counters["acceptance"] =
      static_cast<double>(kept) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["per_attempt"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class L>
void register_lattice(const std::string& name) {
  check<L>(name);
  benchmark::RegisterBenchmark(("tight_pipeline/" + name).c_str(), tight_pipeline<L>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("tight_superposition/" + name).c_str(), tight_superposition<L>)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(("tight_pivot_attempt/" + name).c_str(), tight_pivot_attempt<L>)
      ->Unit(benchmark::kNanosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    register_lattice<coilwalk::Tetrahedral>("tetrahedral");
    register_lattice<coilwalk::Fcc>("fcc");
    register_lattice<coilwalk::Bcc>("bcc");
    register_lattice<coilwalk::Cubic>("cubic");
  } else {
    std::fprintf(stderr, "tight_pipeline_bench: this CPU lacks AVX2 and FMA; no rows\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
