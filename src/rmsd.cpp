// rmsd.cpp: the ground truth: its models gathered as they are converted, then centred and laid
// out in blocks for the kernels.
#include "rmsd.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <support/panic.hpp>

#include "rmsd_kernels.hpp"

namespace karvel {

using detail::Kernels, detail::kernels, detail::LANES;

namespace {

// Whether a ground truth of `models` models of `points` points each fits in one vector.
bool fits(std::uint64_t models, std::uint64_t points) {
  return points == 0 || models <= support::MAX_VECTOR_BYTES / sizeof(Point) / points;
}

}  // namespace

void GroundTruthBuilder::end_model() {
  const std::size_t length = points_.size() - end_;
  if (models_ == 0) {
    n_points_ = length;
    make_room(n_points_);
  } else if (length < n_points_ && !short_model_) {
    short_model_ = true;
    short_length_ = length;
  }
  ++models_;
  // A short model, or one past the capacity, makes `finish` refuse the ground truth: from then on
  // nothing more is kept.
  points_.resize(fits(models_, n_points_) && !short_model_ ? end_ + n_points_ : end_);
  end_ = points_.size();
}

void GroundTruthBuilder::expect_models(std::size_t models, std::size_t first_length) {
  expected_models_ = models;
  make_room(first_length);
}

void GroundTruthBuilder::make_room(std::size_t points_each) {
  if (fits(expected_models_, points_each)) points_.reserve(expected_models_ * points_each);
}

GroundTruth GroundTruthBuilder::finish() && {
  if (models_ == 0) support::panic("The ground truth must have at least one model !");
  support::check_capacity(std::uint64_t{models_} * n_points_, sizeof(Point));
  GroundTruth gt;
  gt.n_models = static_cast<std::uint32_t>(models_);
  gt.n_points = static_cast<std::uint32_t>(n_points_);
  gt.points = std::move(points_);
  // With an empty first model the later ones are never looked at, whatever their lengths.
  if (gt.n_points == 0) return gt;
  if (short_model_) {
    support::panic("index out of bounds: the len is " + std::to_string(short_length_) +
                   " but the index is " + std::to_string(short_length_));
  }
  const std::size_t n = gt.n_points;
  const std::size_t blocks = (std::size_t{gt.n_models} + LANES - 1) / LANES;
  gt.centred = std::make_unique_for_overwrite<double[]>(blocks * n * 3 * LANES);
  gt.spread.resize(gt.n_models);
  // A block's models side by side, one independent sum per lane, so that the lanes' additions
  // overlap instead of waiting on each other. Every block runs all its lanes: a lane past the
  // last model reads the block's first model, and is zeroed after.
  const Kernels& kernel = kernels();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * LANES;
    const std::size_t lanes = std::min<std::size_t>(LANES, gt.n_models - first);
    const Point* model[LANES];
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      model[lane] = gt.points.data() + (first + (lane < lanes ? lane : 0)) * n;
    }
    double* const block = gt.centred.get() + b * n * 3 * LANES;
    double spread[LANES];
    kernel.centre(model, n, block, spread);
    std::copy(spread, spread + lanes, gt.spread.begin() + static_cast<std::ptrdiff_t>(first));
    if (lanes == LANES) continue;
    for (double* q = block; q < block + n * 3 * LANES; q += LANES) {
      std::fill(q + lanes, q + LANES, 0.0);
    }
  }
  return gt;
}

GroundTruth ground_truth_from_models(const std::vector<Structure>& models) {
  GroundTruthBuilder builder;
  builder.expect_models(models.size(), models.empty() ? 0 : models.front().size());
  for (const Structure& model : models) {
    // Only what is kept is copied: a longer model is cut, and a shorter one is short either way.
    const std::size_t kept = std::min(model.size(), models.front().size());
    builder.points().insert(builder.points().end(), model.begin(),
                            model.begin() + static_cast<std::ptrdiff_t>(kept));
    builder.end_model();
  }
  return std::move(builder).finish();
}

}  // namespace karvel
