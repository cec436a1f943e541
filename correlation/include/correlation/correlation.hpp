// correlation/correlation.hpp: fractional ranks and the Pearson and Spearman coefficients.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace correlation {

// An input element with its position, as ranked by the first (stable) sort.
struct IndexedValue {
  double value;
  std::uint32_t index;
};

// A sorted element with its rank; ties are averaged in place before ranks go back to input order.
struct RankedValue {
  double value;
  std::uint32_t index;
  double rank;
};

// The ranking order: numbers ascend, -0.0 and +0.0 are equivalent, every NaN comes after every
// number and all NaNs are equivalent. A strict weak order, so it can drive a stable sort.
constexpr bool less(double a, double b) noexcept { return a == a && (b != b || a < b); }

// The 0-based fractional ranks of x: rank i belongs to x[i]; equal numbers share the mean of their
// sorted positions, and each NaN takes a rank of its own after all numbers, in input order.
// Never fails; an empty x gives an empty vector.
std::vector<double> fractional_ranks(std::span<const double> x);

// The arithmetic mean, summed from 0.0 in index order. Aborts on an empty x.
double mean(std::span<const double> x);

// Pearson's correlation coefficient of x and y. Aborts when the lengths differ or x is empty; zero
// variance gives NaN. Symmetric bit for bit in x and y.
double pearson(std::span<const double> x, std::span<const double> y);

// Spearman's rank correlation coefficient: `pearson` of the fractional ranks of x and of y.
double spearman(std::span<const double> x, std::span<const double> y);

}  // namespace correlation
