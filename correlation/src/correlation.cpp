// correlation/src/correlation.cpp: fractional ranks, Pearson and Spearman coefficients.
#include <algorithm>
#include <cmath>
#include <correlation/correlation.hpp>
#include <cstddef>
#include <support/panic.hpp>

namespace correlation {

std::vector<double> fractional_ranks(std::span<const double> x) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  // The widest working vector decides whether the ranking fits at all.
  support::check_capacity(n, sizeof(RankedValue));

  std::vector<IndexedValue> indexed;
  indexed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    indexed.push_back({x[i], static_cast<std::uint32_t>(i)});
  }
  // Stable, so that NaNs (which the tie pass never merges) take their ranks in input order.
  std::stable_sort(
      indexed.begin(), indexed.end(),
      [](const IndexedValue& a, const IndexedValue& b) { return less(a.value, b.value); });

  std::vector<RankedValue> ranked;
  ranked.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    ranked.push_back({indexed[p].value, indexed[p].index, static_cast<double>(p)});
  }
  indexed = {};

  // One pass: `==` is false for any NaN, so a NaN closes its group at once, and -0.0 == +0.0.
  auto close_group = [&ranked](std::size_t end, double sum, double count) {
    const double rank = sum / count;
    for (std::size_t q = end - static_cast<std::size_t>(count); q < end; ++q) ranked[q].rank = rank;
  };
  double sum = 0.0;
  double count = 1.0;
  for (std::size_t p = 1; p < n; ++p) {
    if (ranked[p - 1].value == ranked[p].value) {
      sum += static_cast<double>(p);
      count += 1.0;
    } else {
      close_group(p, sum, count);
      sum = static_cast<double>(p);
      count = 1.0;
    }
  }
  close_group(n, sum, count);

  // The indices are distinct, so scattering by index restores input order like a sort would.
  std::vector<double> ranks(n);
  for (const RankedValue& r : ranked) ranks[r.index] = r.rank;
  return ranks;
}

double mean(std::span<const double> x) {
  if (x.empty()) support::panic("Cannot calculate the mean of an empty Vec !");
  double sum = 0.0;
  for (double v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

double pearson(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) support::panic("assertion failed: x.len() == y.len()");
  const double mx = mean(x);
  const double my = mean(y);

  double num = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    num += dy * dx;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // The product of two roots, not the root of a product: this keeps the result symmetric in x and
  // y, and it is why perfectly correlated ranks give 1 - 2^-52 rather than 1.
  return num / (std::sqrt(sxx) * std::sqrt(syy));
}

double spearman(std::span<const double> x, std::span<const double> y) {
  const std::vector<double> rx = fractional_ranks(x);
  const std::vector<double> ry = fractional_ranks(y);
  return pearson(rx, ry);
}

}  // namespace correlation
