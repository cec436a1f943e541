// structure.hpp: points in space and the structures made of them.
#pragma once

#include <vector>

namespace karvel {

// A point in space: x, y, z in that order.
struct Point {
  double x;
  double y;
  double z;
};

// A structure: one point per residue, in chain order. The same type holds a scaled walk, a model
// of the ground truth and the `sol` argument of `rmsd`.
using Structure = std::vector<Point>;

}  // namespace karvel
