// rmsd.cpp: the ground truth and the superposed RMSD.
#include "rmsd.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <support/panic.hpp>

#include "total_order.hpp"

namespace karvel {

GroundTruth ground_truth_from_models(const std::vector<Structure>& models) {
  if (models.empty()) support::panic("The ground truth must have at least one model !");
  GroundTruth gt;
  gt.n_models = static_cast<std::uint32_t>(models.size());
  gt.n_points = static_cast<std::uint32_t>(models[0].size());
  const std::uint64_t total = std::uint64_t{gt.n_models} * gt.n_points;
  support::check_capacity(total, sizeof(Point));
  gt.points.resize(static_cast<std::size_t>(total));
  // With an empty first model the later ones are never looked at, whatever their lengths.
  if (gt.n_points == 0) return gt;

  Point* out = gt.points.data();
  for (const Structure& model : models) {
    for (std::size_t j = 0; j < gt.n_points; ++j) {
      if (j >= model.size()) {
        support::panic("index out of bounds: the len is " + std::to_string(model.size()) +
                       " but the index is " + std::to_string(j));
      }
      *out++ = model[j];
    }
  }
  return gt;
}

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

Vector3d vec(const Point& p) { return {p.x, p.y, p.z}; }

// Centroid of the points: per coordinate, the sum from 0.0 in index order divided by n.
Vector3d centroid(std::span<const Point> points) {
  double x = 0.0, y = 0.0, z = 0.0;
  for (const Point& p : points) {
    x += p.x;
    y += p.y;
    z += p.z;
  }
  const double n = static_cast<double>(points.size());
  return {x / n, y / n, z / n};
}

// R × v with each row summed as (a + b) + c.
Vector3d rotate(const Matrix3d& r, const Vector3d& v) {
  Vector3d out;
  for (int i = 0; i < 3; ++i) out[i] = (r(i, 0) * v[0] + r(i, 1) * v[1]) + r(i, 2) * v[2];
  return out;
}

}  // namespace

double superposed_rmsd(std::span<const Point> p, std::span<const Point> q) {
  const std::size_t n = p.size();
  if (n != q.size()) {
    support::panic("assertion `left == right` failed\n  left: " + std::to_string(n) +
                   "\n right: " + std::to_string(q.size()));
  }
  constexpr double POSITIVE_NAN = std::numeric_limits<double>::quiet_NaN();

  const Vector3d cp = centroid(p);
  const Vector3d cq = centroid(q);

  // Correlation matrix of the centred points: rows belong to the structure, columns to the model.
  // Each entry is its own sum from 0.0 in index order, so it is accumulated entry by entry.
  Matrix3d m = Matrix3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3d pc = vec(p[i]) - cp;
    const Vector3d qc = vec(q[i]) - cq;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m(r, c) += pc[r] * qc[c];
    }
  }
  // Any NaN or infinite coordinate (or an overflow) leaves a non-finite entry here, since it
  // spoils its own centroid and so its centred coordinate. The decomposition would only report
  // invalid input with unset factors, so the answer is given now: a NaN that ranks above every
  // number, so that such a model never displaces another model's result.
  if (!m.allFinite()) return POSITIVE_NAN;

  // Eigen's two-sided Jacobi iteration runs until the off-diagonal entries fall below
  // 2 × epsilon of the diagonal, with no iteration limit; its tolerance is fixed.
  const Eigen::JacobiSVD<Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Matrix3d& u = svd.matrixU();
  const Matrix3d vt = svd.matrixV().transpose();

  // Exclude reflections: flip the axis of the smallest singular value when det(U) det(V^T) < 0.
  const double d = u.determinant() * vt.determinant() < 0.0 ? -1.0 : 1.0;
  Matrix3d rot;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      rot(r, c) = u(r, 0) * vt(0, c) + u(r, 1) * vt(1, c) + d * u(r, 2) * vt(2, c);
    }
  }
  const Vector3d t = cp - rotate(rot, cq);

  // Deviations of the moved model from the structure, on the original points.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3d moved = rotate(rot, vec(q[i]));
    const double ex = (moved[0] + t[0]) - p[i].x;
    const double ey = (moved[1] + t[1]) - p[i].y;
    const double ez = (moved[2] + t[2]) - p[i].z;
    sum += (ex * ex + ey * ey) + ez * ez;
  }
  const double result = std::sqrt(sum / static_cast<double>(n));
  // A NaN here comes from 0/0 without points, or from an overflow of finite input. The hardware's
  // default NaN has its sign bit set, which would rank it below every number; every NaN result
  // is the positive one, as for non-finite input.
  if (std::isnan(result)) return POSITIVE_NAN;
  return result;
}

double min_rmsd(const GroundTruth& ground_truth, std::span<const Point> structure) {
  const std::span<const Point> all(ground_truth.points);
  const std::size_t n = ground_truth.n_points;
  double best = superposed_rmsd(structure, all.subspan(0, n));
  for (std::size_t m = 1; m < ground_truth.n_models; ++m) {
    const double r = superposed_rmsd(structure, all.subspan(m * n, n));
    if (total_order_key(r) < total_order_key(best)) best = r;
  }
  return best;
}

}  // namespace karvel
