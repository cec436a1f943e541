// rmsd.hpp: the ground truth and the RMSD of a structure after optimal rigid superposition.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "structure.hpp"

namespace karvel {

// How many models the superposition kernel handles side by side, one vector lane each.
inline constexpr std::size_t MODEL_LANES = 4;

// The reference models, flattened once per call: model m is points[m * n_points, (m + 1) *
// n_points). Built once, then only read.
struct GroundTruth {
  std::vector<Point> points;
  std::uint32_t n_models;
  std::uint32_t n_points;
  // Each model minus its centroid, laid out for the kernel: models in blocks of MODEL_LANES, and
  // within a block point after point, x, y, z, each coordinate as MODEL_LANES consecutive
  // doubles (model m, point i, coordinate c at
  // ((m / MODEL_LANES * n_points + i) * 3 + c) * MODEL_LANES + m % MODEL_LANES). Lanes past the
  // last model hold zeros. Null when the models have no points.
  std::unique_ptr<double[]> centred;
  // Per model, the sum of its squared centred coordinates.
  std::vector<double> spread;
};

// Gathers the models of a ground truth one after the other into one vector, each cut to the
// length of the first, as they are converted: the points of a model are appended to `points()`
// and `end_model()` closes it. Once every model is in, `finish()` gives the ground truth, or
// aborts when there is no model, when the total is too large, or when a later model is shorter
// than the first (the first such named), in that order; with an empty first model the later
// lengths do not count.
class GroundTruthBuilder {
 public:
  // Where the next model's points go: appended to the end, nothing before it touched.
  Structure& points() { return points_; }
  // Ends the model whose points were appended since the last call.
  void end_model();
  // How many models there will be, when that is known before the first, and the length of the
  // first when that is known too (0 for not known): room for all of them is made as soon as
  // both are, at the latest when the first model ends.
  void expect_models(std::size_t models, std::size_t first_length = 0);
  GroundTruth finish() &&;

 private:
  void make_room(std::size_t points_each);

  Structure points_;
  std::size_t expected_models_ = 0;
  std::size_t end_ = 0;  // where the points of the models ended so far end
  std::size_t models_ = 0;
  std::size_t n_points_ = 0;
  // The length of the first later model shorter than the first model, if any.
  bool short_model_ = false;
  std::size_t short_length_ = 0;
};

// Copies the models into one vector, each cut to the length of the first. Aborts when there is
// no model, when a later model is shorter than the first, or when the total is too large.
GroundTruth ground_truth_from_models(const std::vector<Structure>& models);

// The RMSD between structure p and model q after the best proper rotation and translation of q
// onto p (no reflections). Aborts when the lengths differ; NaN (sign bit clear) when any
// coordinate is NaN or infinite. The same value as `min_rmsd` with q as the only model.
double superposed_rmsd(std::span<const Point> p, std::span<const Point> q);

// The least `superposed_rmsd` of the structure over the models, compared in IEEE 754 total order,
// the earliest model winning ties. Allocates nothing.
double min_rmsd(const GroundTruth& ground_truth, std::span<const Point> structure);

}  // namespace karvel
