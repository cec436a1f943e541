// coilwalk/tests/test_support.hpp: helpers shared by the coilwalk tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "coilwalk/enumerator.hpp"
#include "coilwalk/lattice.hpp"

namespace coilwalk {

// Readable failures: GoogleTest finds this by argument-dependent lookup.
inline void PrintTo(const LatticePoint& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ", " << p.z << ")";
}

}  // namespace coilwalk

namespace coilwalk::testing {

inline auto key(const LatticePoint& p) { return std::tuple(p.x, p.y, p.z); }

// Self-avoidance by an ordered set, independent of the library's tests.
inline bool distinct_points(const Walk& w) {
  std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t>> seen;
  for (const auto& p : w) {
    if (!seen.insert(key(p)).second) return false;
  }
  return true;
}

// True when w starts at the origin and every step adds a table vector (subtracts one from an odd
// site of the diamond lattice), written out from the lattice's definition.
template <class L>
bool follows_step_rule(const Walk& w) {
  if (w.empty()) return true;
  if (!(w[0] == LatticePoint{0, 0, 0})) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const LatticePoint a = w[i - 1];
    const LatticePoint d{w[i].x - a.x, w[i].y - a.y, w[i].z - a.z};
    const bool odd = ((a.x + a.y + a.z) % 2) != 0;
    bool found = false;
    for (const auto& v : L::VECTORS) {
      const LatticePoint s = (L::ALTERNATING && odd) ? LatticePoint{-v.x, -v.y, -v.z} : v;
      found = found || s == d;
    }
    if (!found) return false;
  }
  return true;
}

using WalkKey = std::vector<std::int32_t>;

inline WalkKey walk_key(const Walk& w) {
  WalkKey k;
  for (const auto& p : w) k.insert(k.end(), {p.x, p.y, p.z});
  return k;
}

// Every walk of n points, each mapped to its index in enumeration order.
template <class L>
std::map<WalkKey, std::size_t> all_walks(L lattice, std::uint32_t n) {
  std::map<WalkKey, std::size_t> index;
  WalkEnumerator<L> e(lattice, n);
  while (const Walk* w = next_walk(e)) index.emplace(walk_key(*w), index.size());
  return index;
}

// The upper tail Q(a, x) of the regularized incomplete gamma function (series below a + 1, Lentz
// continued fraction above).
inline double gamma_q(double a, double x) {
  if (x <= 0.0) return 1.0;
  const double log_prefix = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1.0) {
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n < 100000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return 1.0 - sum * std::exp(log_prefix);
  }
  const double tiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / tiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return std::exp(log_prefix) * h;
}

// The chi-square test's p-value for observed counts against equal expectations.
inline double uniform_p_value(const std::vector<std::uint64_t>& counts) {
  double total = 0.0;
  for (auto c : counts) total += static_cast<double>(c);
  const double expected = total / static_cast<double>(counts.size());
  double chi2 = 0.0;
  for (auto c : counts) {
    const double d = static_cast<double>(c) - expected;
    chi2 += d * d / expected;
  }
  return gamma_q(0.5 * static_cast<double>(counts.size() - 1), 0.5 * chi2);
}

// Tallies `samples` walks drawn by `draw` over the enumeration of their length; a walk outside
// the enumeration fails the test at once.
template <class L, class Draw>
std::vector<std::uint64_t> tally(L lattice, std::uint32_t n, std::size_t samples, Draw draw,
                                 bool& all_known) {
  const auto index = all_walks(lattice, n);
  std::vector<std::uint64_t> counts(index.size(), 0);
  all_known = true;
  for (std::size_t s = 0; s < samples; ++s) {
    const auto it = index.find(walk_key(draw()));
    if (it == index.end()) {
      all_known = false;
      return counts;
    }
    ++counts[it->second];
  }
  return counts;
}

// Significance of every statistical test: low enough that a sound sampler essentially never fails.
inline constexpr double SIGNIFICANCE = 1e-6;

}  // namespace coilwalk::testing
