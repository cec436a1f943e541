// minimize.hpp: `minimize_rmsd` and `minimize_cost`, the structure of least value over every
// enumerated walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coilwalk/lattice.hpp"
#include "cost.hpp"
#include "rmsd.hpp"
#include "structure.hpp"

namespace karvel {

// One sample of the minimize use: its coordinates and their value. The minimizer keeps only the
// best one so far, never a vector of them.
struct ScoredStructure {
  Structure structure;
  double value;
};

// The minimizer's other objective: a structure scores its least RMSD against the ground truth.
// An alternative of Objective beside Cost, scored only by the minimizer.
struct RmsdCost {
  GroundTruth ground_truth;
};

// What the minimizer scores: a cost, or the RMSD against the ground truth.
using Objective = std::variant<Cost, RmsdCost>;

// The structure of the first enumerated walk of `length` points whose value is least in the
// IEEE 754 total order. Takes the objective over and releases it before returning.
Structure minimize_walk(std::uint32_t length, double arc_length, Objective objective,
                        coilwalk::LatticeKind kind, bool pbar);

// The structure of least RMSD against the models of `gt`, with as many points as the first one.
Structure minimize_rmsd(std::vector<Structure> gt, std::string_view lattice, double arc_length,
                        bool pbar);

// The structure of least cost for `seq`, one point per byte of it.
Structure minimize_cost(std::string seq, Cost cost, std::string_view lattice, double arc_length,
                        bool pbar);

}  // namespace karvel
