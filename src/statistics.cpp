// statistics.cpp: `stats` and `correlation`.
#include "statistics.hpp"

#include <utility>

#include "correlation/correlation.hpp"
#include "cost.hpp"
#include "names.hpp"
#include "rmsd.hpp"
#include "sampling.hpp"

namespace karvel {

namespace {

// The statistics use: the least RMSD of each sample first, then its cost.
struct StatisticsUse {
  using Item = RmsdCostPair;
  using Sink = VectorSink<Item>;

  const GroundTruth& ground_truth;
  const Cost& cost;

  RmsdCostPair evaluate(Structure&& structure) const {
    const double rmsd = min_rmsd(ground_truth, structure);
    const double value = evaluate_cost(cost, structure);
    return RmsdCostPair{rmsd, value};
  }
};

CostsAndRmsds sample_for_statistics(StatsArguments& a) {
  const SamplingMethod method =
      parse_method(a.method, a.thermalization_factor, a.autocorrelation_factor);
  const LatticeKind kind = parse_lattice(a.lattice);
  return sample_costs_and_rmsds(std::move(a.seq), a.arc_length, a.gt, std::move(a.cost),
                                a.sample_size, method, kind, a.pbar);
}

}  // namespace

CostsAndRmsds sample_costs_and_rmsds(std::string seq, double arc_length,
                                     const std::vector<Structure>& models, Cost cost,
                                     std::uint32_t sample_size, const SamplingMethod& method,
                                     LatticeKind kind, bool pbar) {
  std::string owned_seq = std::move(seq);
  Cost owned_cost = std::move(cost);
  const GroundTruth ground_truth = ground_truth_from_models(models);
  const std::uint32_t length = static_cast<std::uint32_t>(owned_seq.size());
  std::vector<RmsdCostPair> pairs = sample_walks(StatisticsUse{ground_truth, owned_cost}, length,
                                                 sample_size, method, kind, arc_length, pbar);
  CostsAndRmsds result;
  result.costs.reserve(pairs.size());
  result.rmsds.reserve(pairs.size());
  for (const RmsdCostPair& pair : pairs) {
    result.rmsds.push_back(pair.rmsd);
    result.costs.push_back(pair.cost);
  }
  return result;
}

StatsResult stats(StatsArguments arguments) {
  const CostsAndRmsds scores = sample_for_statistics(arguments);
  StatsResult result{};
  result.correlation = correlation::spearman(scores.costs, scores.rmsds);
  const MinAvgMax costs = min_avg_max(scores.costs);
  const MinAvgMax rmsds = min_avg_max(scores.rmsds);
  result.min_cost = scores.costs[costs.i_min];
  result.avg_cost = costs.mean;
  result.max_cost = scores.costs[costs.i_max];
  result.min_rmsd = scores.rmsds[rmsds.i_min];
  result.avg_rmsd = rmsds.mean;
  result.max_rmsd = scores.rmsds[rmsds.i_max];
  result.min_cost_rmsd = scores.rmsds[costs.i_min];
  result.max_cost_rmsd = scores.rmsds[costs.i_max];
  return result;
}

double correlation(StatsArguments arguments) {
  const CostsAndRmsds scores = sample_for_statistics(arguments);
  return correlation::spearman(scores.costs, scores.rmsds);
}

MinAvgMax min_avg_max(const std::vector<double>& s) {
  MinAvgMax r{0, 0.0, 0};
  double sum = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < s[r.i_min]) r.i_min = i;
    if (s[i] > s[r.i_max]) r.i_max = i;
    sum = sum + s[i];
  }
  r.mean = sum / static_cast<double>(s.size());
  return r;
}

}  // namespace karvel
