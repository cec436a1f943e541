// random_structures.hpp: structures drawn for the RMSD tests, and rigid motions of them. The
// draws are fixed by the generator's seed, so that tests may record what the module makes of them.
#pragma once

#include <Eigen/Geometry>
#include <random>
#include <structure.hpp>

namespace test_structures {

using karvel::Point;
using karvel::Structure;

inline Structure rigid_motion(const Structure& s, const Eigen::Matrix3d& r,
                              const Eigen::Vector3d& t) {
  Structure out;
  for (const Point& p : s) {
    const Eigen::Vector3d v = r * Eigen::Vector3d(p.x, p.y, p.z) + t;
    out.push_back({v.x(), v.y(), v.z()});
  }
  return out;
}

inline Structure noised(Structure s, std::mt19937_64& rng, double sigma) {
  std::normal_distribution<double> noise(0, sigma);
  for (Point& p : s) p = {p.x + noise(rng), p.y + noise(rng), p.z + noise(rng)};
  return s;
}

inline Structure moved(const Structure& s, std::mt19937_64& rng, double sigma = 0) {
  std::normal_distribution<double> normal(0, 1);
  Eigen::Quaterniond turn(normal(rng), normal(rng), normal(rng), normal(rng));
  turn.normalize();
  const Eigen::Vector3d shift(normal(rng), normal(rng), normal(rng));
  return noised(rigid_motion(s, turn.toRotationMatrix(), 30 * shift), rng, sigma);
}

// Points spread by the given standard deviations along x, y and z.
inline Structure spread(std::mt19937_64& rng, std::size_t n, double sx, double sy, double sz) {
  std::normal_distribution<double> normal(0, 1);
  Structure s(n);
  for (Point& p : s) p = {sx * normal(rng), sy * normal(rng), sz * normal(rng)};
  return s;
}

}  // namespace test_structures
