// entry_points.cpp: the implementations of the six functions.
#include "entry_points.hpp"

#include "rmsd.hpp"
#include "support/panic.hpp"

namespace karvel {

StatsResult stats(StatsArguments) { support::panic("stats is not built yet !"); }

double correlation(StatsArguments) { support::panic("correlation is not built yet !"); }

std::vector<Structure> sample_solutions(std::uint32_t, std::uint32_t, std::string_view,
                                        std::uint32_t, std::uint32_t, std::string_view, double,
                                        bool) {
  support::panic("sample_solutions is not built yet !");
}

Structure minimize_rmsd(std::vector<Structure>, std::string_view, double, bool) {
  support::panic("minimize_rmsd is not built yet !");
}

Structure minimize_cost(std::string, PyObject*, std::string_view, double, std::uint32_t, double,
                        bool) {
  support::panic("minimize_cost is not built yet !");
}

double rmsd(Structure sol, std::vector<Structure> gt) {
  const GroundTruth truth = ground_truth_from_models(gt);
  return min_rmsd(truth, sol);
}

}  // namespace karvel
