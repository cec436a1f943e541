// entry_points.hpp: the implementations of the six functions, on plain values.
//
// Each takes over its owned arguments, returns a value or aborts (support::Panic); none raises a
// Python error of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cost.hpp"
#include "structure.hpp"

namespace karvel {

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

std::vector<Structure> sample_solutions(std::uint32_t len, std::uint32_t sample_size,
                                        std::string_view method,
                                        std::uint32_t thermalization_factor,
                                        std::uint32_t autocorrelation_factor,
                                        std::string_view lattice, double arc_length, bool pbar);

Structure minimize_rmsd(std::vector<Structure> gt, std::string_view lattice, double arc_length,
                        bool pbar);

Structure minimize_cost(std::string seq, Cost cost, std::string_view lattice, double arc_length,
                        bool pbar);

double rmsd(Structure sol, std::vector<Structure> gt);

}  // namespace karvel
