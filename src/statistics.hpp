// statistics.hpp: `stats` and `correlation`, how well a cost ranks sampled structures by RMSD.
//
// Like every implementation of a module function, each takes over its owned arguments, returns a
// value or aborts (support::Panic); none raises a Python error of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coilwalk/lattice.hpp"
#include "cost.hpp"
#include "method.hpp"
#include "structure.hpp"

namespace karvel {

// One sample of the statistics use: its least RMSD, then its cost.
struct RmsdCostPair {
  double rmsd;
  double cost;
};

// The result of `stats`, in the order of its Python tuple.
struct StatsResult {
  double correlation;
  double min_cost;
  double avg_cost;
  double max_cost;
  double min_rmsd;
  double avg_rmsd;
  double max_rmsd;
  double min_cost_rmsd;
  double max_cost_rmsd;
};

// The options shared by `stats` and `correlation`, with the cost already built from its argument
// (with `kmin` and `dmax`, which only the cost uses).
struct StatsArguments {
  std::string seq;
  std::vector<Structure> gt;
  Cost cost;
  std::uint32_t sample_size;
  std::optional<std::string> method;
  std::uint32_t thermalization_factor;
  std::uint32_t autocorrelation_factor;
  std::string_view lattice;
  double arc_length;
  bool pbar;
};

StatsResult stats(StatsArguments arguments);
double correlation(StatsArguments arguments);

// The scores of the samples of `stats` and `correlation`, in sample order.
struct CostsAndRmsds {
  std::vector<double> costs;
  std::vector<double> rmsds;
};

// The sampling of `stats` and `correlation` once the names are parsed: samples walks of one
// point per byte of `seq` and scores each by its least RMSD against the models and by the cost.
// Releases the ground truth, then the cost, then `seq`.
CostsAndRmsds sample_costs_and_rmsds(std::string seq, double arc_length,
                                     const std::vector<Structure>& models, Cost cost,
                                     std::uint32_t sample_size, const SamplingMethod& method,
                                     coilwalk::LatticeKind kind, bool pbar);

// The summary of one score vector: the indices of its first least and first greatest element,
// and its mean.
struct MinAvgMax {
  std::size_t i_min;
  double mean;
  std::size_t i_max;
};

// One pass over `s` (at least one element) with the ordinary IEEE comparisons (a NaN never
// replaces an extreme; the first of equal values wins) and a sum started from the first element.
MinAvgMax min_avg_max(const std::vector<double>& s);

}  // namespace karvel
