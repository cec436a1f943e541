// minimize.hpp: the structure of least value over every enumerated walk.
#pragma once

#include <cstdint>
#include <variant>

#include "cost.hpp"
#include "names.hpp"
#include "rmsd.hpp"
#include "structure.hpp"

namespace karvel {

// The minimize use's objective when it is the RMSD against the ground truth.
struct RmsdCost {
  GroundTruth ground_truth;
};

// What the minimizer scores: a cost, or the RMSD against the ground truth.
using Objective = std::variant<Cost, RmsdCost>;

// The structure of the first enumerated walk of `length` points whose value is least in the
// IEEE 754 total order. Takes the objective over and releases it before returning.
Structure minimize_walk(std::uint32_t length, double arc_length, Objective objective,
                        LatticeKind kind, bool pbar);

}  // namespace karvel
