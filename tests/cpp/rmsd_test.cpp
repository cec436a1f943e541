// rmsd_test.cpp: the ground truth, the superposed RMSD and the least RMSD over models.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <rmsd.hpp>
#include <rmsd_kernels.hpp>
#include <string>
#include <support/test_panic.hpp>
#include <vector>

namespace {

using karvel::GroundTruth;
using karvel::Point;
using karvel::Structure;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

const Structure CORNER = {{0, 0, 0}, {3.8, 0, 0}, {3.8, 3.8, 0}, {3.8, 3.8, 3.8}};

Structure mirror_x(Structure s) {
  for (Point& p : s) p.x = -p.x;
  return s;
}

// A random structure; from four points on it is almost surely not congruent to its mirror image.
Structure random_structure(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> coord(-20, 20);
  Structure s(n);
  for (Point& p : s) p = {coord(rng), coord(rng), coord(rng)};
  return s;
}

Structure rigid_motion(const Structure& s, const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  Structure out;
  for (const Point& p : s) {
    const Eigen::Vector3d v = r * Eigen::Vector3d(p.x, p.y, p.z) + t;
    out.push_back({v.x(), v.y(), v.z()});
  }
  return out;
}

struct KnownCase {
  const char* name;
  Structure p;
  Structure q;
  double expected;
  double tolerance;
};

void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.name; }

class rmsd_known_test : public testing::TestWithParam<KnownCase> {};

TEST_P(rmsd_known_test, superposed_rmsd) {
  const KnownCase& c = GetParam();
  EXPECT_NEAR(karvel::superposed_rmsd(c.p, c.q), c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    cases, rmsd_known_test,
    testing::Values(
        // Reflections are not allowed, so the mirror image stays apart.
        KnownCase{"mirror_image", CORNER, mirror_x(CORNER), 2.057, 5e-4},
        KnownCase{"stretched_pair", {{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {0, 2, 0}}, 0.5, 1e-14},
        KnownCase{"one_point", {{1, 2, 3}}, {{-7, 0.5, 4}}, 0.0, 1e-14},
        KnownCase{"same_points", CORNER, CORNER, 0.0, 1e-14},
        KnownCase{"coincident_points", {{1, 1, 1}, {1, 1, 1}}, {{5, 5, 5}, {5, 5, 5}}, 0.0, 0}),
    [](const testing::TestParamInfo<KnownCase>& info) { return std::string(info.param.name); });

TEST(rmsd_test, rigid_motions_vanish_and_mirror_images_do_not) {
  std::mt19937_64 rng(3);
  for (int rep = 0; rep < 20; ++rep) {
    const Structure s = random_structure(rng, 4 + rep);
    const Eigen::Matrix3d r = Eigen::Quaterniond::UnitRandom().toRotationMatrix();
    const Eigen::Vector3d t = Eigen::Vector3d::Random() * 50;
    EXPECT_NEAR(karvel::superposed_rmsd(s, rigid_motion(s, r, t)), 0.0, 1e-10) << rep;
    const Structure m = rigid_motion(mirror_x(s), r, t);
    EXPECT_GT(karvel::superposed_rmsd(s, m), 0.1) << rep;
    // The optimal superposition is as good in either direction.
    const Structure other = random_structure(rng, s.size());
    EXPECT_NEAR(karvel::superposed_rmsd(s, other), karvel::superposed_rmsd(other, s), 1e-10);
  }
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// The reference: Kabsch's superposition in long double (64-bit mantissa) from the exact inputs,
// its rotation applied and the deviations summed.
long double kabsch_rmsd(const Structure& p, const Structure& q) {
  using Vector = Eigen::Matrix<long double, 3, 1>;
  using Matrix = Eigen::Matrix<long double, 3, 3>;
  const auto vec = [](const Point& a) { return Vector(a.x, a.y, a.z); };
  const std::size_t n = p.size();
  Vector cp = Vector::Zero(), cq = Vector::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    cp += vec(p[i]);
    cq += vec(q[i]);
  }
  cp /= static_cast<long double>(n);
  cq /= static_cast<long double>(n);
  Matrix m = Matrix::Zero();
  for (std::size_t i = 0; i < n; ++i) m += (vec(p[i]) - cp) * (vec(q[i]) - cq).transpose();
  const Eigen::JacobiSVD<Matrix> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const long double d =
      svd.matrixU().determinant() * svd.matrixV().determinant() < 0 ? -1.0L : 1.0L;
  const Matrix r =
      svd.matrixU() * Eigen::DiagonalMatrix<long double, 3>(1, 1, d) * svd.matrixV().transpose();
  long double sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += (r * (vec(q[i]) - cq) - (vec(p[i]) - cp)).squaredNorm();
  return std::sqrt(sum / static_cast<long double>(n));
}

Structure noised(Structure s, std::mt19937_64& rng, double sigma) {
  std::normal_distribution<double> noise(0, sigma);
  for (Point& p : s) p = {p.x + noise(rng), p.y + noise(rng), p.z + noise(rng)};
  return s;
}

Structure moved(const Structure& s, std::mt19937_64& rng, double sigma = 0) {
  std::normal_distribution<double> normal(0, 1);
  Eigen::Quaterniond turn(normal(rng), normal(rng), normal(rng), normal(rng));
  turn.normalize();
  const Eigen::Vector3d shift(normal(rng), normal(rng), normal(rng));
  return noised(rigid_motion(s, turn.toRotationMatrix(), 30 * shift), rng, sigma);
}

// Points spread by the given standard deviations along x, y and z.
Structure spread(std::mt19937_64& rng, std::size_t n, double sx, double sy, double sz) {
  std::normal_distribution<double> normal(0, 1);
  Structure s(n);
  for (Point& p : s) p = {sx * normal(rng), sy * normal(rng), sz * normal(rng)};
  return s;
}

// The corners of a cube, and a regular tetrahedron: their point reflections through the centre
// give correlation matrices -c I, whose largest eigenvalue of K is a triple root.
Structure cube() {
  Structure s;
  for (int i = 0; i < 8; ++i)
    s.push_back({i & 1 ? 3.8 : -3.8, i & 2 ? 3.8 : -3.8, i & 4 ? 3.8 : -3.8});
  return s;
}
const Structure TETRAHEDRON = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};

Structure inverted(Structure s) {
  for (Point& p : s) p = {-p.x, -p.y, -p.z};
  return s;
}

struct PairFamily {
  const char* name;
  std::function<std::pair<Structure, Structure>(std::mt19937_64&)> draw;
};

void PrintTo(const PairFamily& f, std::ostream* os) { *os << f.name; }

class rmsd_reference_test : public testing::TestWithParam<PairFamily> {};

TEST_P(rmsd_reference_test, agrees_with_long_double_kabsch) {
  std::mt19937_64 rng(17);
  for (int rep = 0; rep < 300; ++rep) {
    const auto [p, q] = GetParam().draw(rng);
    const long double reference = kabsch_rmsd(p, q);
    EXPECT_NEAR(karvel::superposed_rmsd(p, q), static_cast<double>(reference), 1e-12) << rep;
    EXPECT_NEAR(karvel::superposed_rmsd(q, p), static_cast<double>(reference), 1e-12) << rep;
  }
}

// The bits of everything a kernel table makes of the models: the ground truth's layout and the
// least RMSD of each structure over them.
std::vector<std::uint64_t> kernel_bits(karvel::detail::KernelTable table,
                                       const std::vector<Structure>& models,
                                       const std::vector<Structure>& structures) {
  const karvel::detail::ScopedKernelTable scope(table);
  const GroundTruth gt = karvel::ground_truth_from_models(models);
  const std::size_t blocks = (gt.n_models + karvel::MODEL_LANES - 1) / karvel::MODEL_LANES;
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < blocks * gt.n_points * 3 * karvel::MODEL_LANES; ++i) {
    out.push_back(bits(gt.centred[i]));
  }
  for (double s : gt.spread) out.push_back(bits(s));
  for (const Structure& s : structures) out.push_back(bits(karvel::min_rmsd(gt, s)));
  return out;
}

// The baseline's two-lane kernels and AVX2's four-lane ones do the same operations in the same
// order, so they must agree to the bit, whichever way a model's deviation is had and in whichever
// lane the model stands.
TEST_P(rmsd_reference_test, baseline_and_avx2_kernels_give_the_same_bits) {
  using karvel::detail::KernelTable;
  if (!karvel::detail::kernel_table_supported(KernelTable::avx2)) {
    GTEST_SKIP() << "this CPU has no AVX2";
  }
  std::mt19937_64 rng(17);
  for (int rep = 0; rep < 100; ++rep) {
    const auto [p, q] = GetParam().draw(rng);
    const auto expect_same_bits = [&](const std::vector<Structure>& models, std::size_t place) {
      const std::vector<std::uint64_t> baseline =
          kernel_bits(KernelTable::baseline, models, {p, q});
      const std::vector<std::uint64_t> avx2 = kernel_bits(KernelTable::avx2, models, {p, q});
      ASSERT_EQ(baseline.size(), avx2.size());
      const auto [b, a] = std::mismatch(baseline.begin(), baseline.end(), avx2.begin());
      EXPECT_TRUE(b == baseline.end())
          << rep << " " << place << ": entry " << b - baseline.begin() << " of " << baseline.size();
    };
    expect_same_bits({q}, 0);
    // Among four more models: one full block and one with a single lane, rotated so that each
    // model, the least among them, stands in every place in turn.
    std::vector<Structure> models = {q, moved(q, rng, 1), moved(mirror_x(q), rng), moved(p, rng, 5),
                                     moved(q, rng, 1e-6)};
    for (std::size_t place = 0; place < models.size(); ++place) {
      expect_same_bits(models, place);
      std::rotate(models.begin(), models.begin() + 1, models.end());
    }
  }
}

std::size_t size_in(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

PairFamily rotated(const char* name, double sigma, double sx, double sy, double sz,
                   std::size_t low) {
  return {name, [=](std::mt19937_64& rng) {
            const Structure s = spread(rng, size_in(rng, low, 80), sx, sy, sz);
            return std::pair{s, moved(s, rng, sigma)};
          }};
}

INSTANTIATE_TEST_SUITE_P(
    cases, rmsd_reference_test,
    testing::Values(
        rotated("rotated_copy", 0, 10, 7, 4, 4), rotated("noise_1e_9", 1e-9, 10, 7, 4, 4),
        rotated("noise_1e_6", 1e-6, 10, 7, 4, 4), rotated("noise_1e_3", 1e-3, 10, 7, 4, 4),
        rotated("noise_1", 1, 10, 7, 4, 4), rotated("noise_5", 5, 10, 7, 4, 4),
        rotated("collinear_copy", 0, 10, 0, 0, 2),
        rotated("collinear_noise_1e_9", 1e-9, 10, 0, 0, 2),
        rotated("collinear_noise_1", 1, 10, 0, 0, 2),
        // The turn about the line rests on the spread across it alone.
        rotated("nearly_collinear_copy", 0, 10, 1e-3, 1e-3, 2),
        rotated("nearly_collinear_noise_1e_9", 1e-9, 10, 1e-3, 1e-3, 2),
        rotated("planar_copy", 0, 10, 6, 0, 4), rotated("planar_noise_1e_9", 1e-9, 10, 6, 0, 4),
        rotated("planar_noise_1", 1, 10, 6, 0, 4),
        PairFamily{"unrelated",
                   [](std::mt19937_64& rng) {
                     const std::size_t n = size_in(rng, 3, 80);
                     return std::pair{spread(rng, n, 10, 7, 4), spread(rng, n, 10, 7, 4)};
                   }},
        PairFamily{
            "collinear_and_unrelated",
            [](std::mt19937_64& rng) {
              const std::size_t n = size_in(rng, 3, 80);
              return std::pair{moved(spread(rng, n, 10, 0, 0), rng), spread(rng, n, 10, 7, 4)};
            }},
        PairFamily{"two_points",
                   [](std::mt19937_64& rng) {
                     return std::pair{spread(rng, 2, 10, 10, 10), spread(rng, 2, 10, 10, 10)};
                   }},
        PairFamily{"mirror_image",
                   [](std::mt19937_64& rng) {
                     const Structure s = spread(rng, size_in(rng, 4, 80), 10, 7, 4);
                     return std::pair{s, moved(mirror_x(s), rng)};
                   }},
        PairFamily{"inverted_cube",
                   [](std::mt19937_64& rng) {
                     return std::pair{moved(cube(), rng), moved(inverted(cube()), rng)};
                   }},
        PairFamily{"inverted_tetrahedron",
                   [](std::mt19937_64& rng) {
                     return std::pair{moved(TETRAHEDRON, rng), moved(inverted(TETRAHEDRON), rng)};
                   }}),
    [](const testing::TestParamInfo<PairFamily>& info) { return std::string(info.param.name); });

TEST(rmsd_test, rigid_copies_give_zero_whatever_their_shape) {
  std::mt19937_64 rng(23);
  for (int rep = 0; rep < 200; ++rep) {
    for (const Structure& s :
         {spread(rng, size_in(rng, 4, 80), 10, 7, 4), spread(rng, size_in(rng, 2, 80), 10, 0, 0),
          spread(rng, size_in(rng, 4, 80), 10, 6, 0), cube()}) {
      EXPECT_LE(karvel::superposed_rmsd(s, moved(s, rng)), 1e-12) << rep;
    }
  }
}

// Scaling both structures by a power of two scales every sum exactly, so the result must scale
// exactly too, far beyond the range where a fourth power of the coordinates would overflow.
TEST(rmsd_test, scaling_by_powers_of_two_is_exact) {
  std::mt19937_64 rng(29);
  const Structure s = spread(rng, 30, 10, 7, 4);
  const auto scaled = [](Structure t, int k) {
    for (Point& p : t) p = {std::ldexp(p.x, k), std::ldexp(p.y, k), std::ldexp(p.z, k)};
    return t;
  };
  for (const Structure& other :
       {spread(rng, 30, 10, 7, 4), moved(s, rng, 1e-3), moved(s, rng), moved(mirror_x(s), rng)}) {
    const double r = karvel::superposed_rmsd(s, other);
    for (int k : {-400, -30, 30, 480}) {
      EXPECT_EQ(karvel::superposed_rmsd(scaled(s, k), scaled(other, k)), std::ldexp(r, k)) << k;
    }
  }
}

Structure scaled_across_x(Structure s, double factor) {
  for (Point& p : s) p = {p.x, factor * p.y, factor * p.z};
  return s;
}

// The models are scored side by side; each must get the bits it gets alone, in whichever place
// of the ground truth it stands, whatever the other models in its block need.
TEST(rmsd_test, a_model_scores_the_same_in_every_place) {
  // A near model among far ones; and an exact copy of an elongated structure, whose largest root
  // is too close to the next to be simple, among models spread further across its axis, whose
  // roots are simple but still near enough for their deviations to be summed.
  std::mt19937_64 rng(31), elongated_rng(37);
  const Structure s = spread(rng, 25, 10, 7, 4);
  const Structure elongated = spread(elongated_rng, 25, 10, 0.6, 0.6);
  const struct {
    Structure structure, near;
    std::function<Structure()> other;
  } cases[] = {
      {s, moved(s, rng, 0.1), [&] { return moved(s, rng, 3); }},
      {elongated, moved(elongated, elongated_rng),
       [&] { return moved(scaled_across_x(elongated, 3.3), elongated_rng); }},
  };
  for (const auto& [structure, near, other] : cases) {
    const double alone = karvel::superposed_rmsd(structure, near);
    for (std::size_t models = 1; models <= 9; ++models) {
      for (std::size_t place = 0; place < models; ++place) {
        std::vector<Structure> gt;
        for (std::size_t m = 0; m < models; ++m) gt.push_back(m == place ? near : other());
        EXPECT_EQ(bits(karvel::min_rmsd(karvel::ground_truth_from_models(gt), structure)),
                  bits(alone))
            << models << " " << place;
      }
    }
  }
}

// Puts `value` into coordinate `coord` of point `index`.
Structure with_value(Structure s, std::size_t index, int coord, double value) {
  (coord == 0 ? s[index].x : coord == 1 ? s[index].y : s[index].z) = value;
  return s;
}

struct NonFiniteCase {
  double value;
  std::size_t index;
  int coord;
  bool in_structure;
};

class rmsd_non_finite_test : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(rmsd_non_finite_test, gives_nan_with_sign_bit_clear) {
  const NonFiniteCase& c = GetParam();
  const Structure bad = with_value(CORNER, c.index, c.coord, c.value);
  const Structure good = mirror_x(CORNER);
  const double r =
      c.in_structure ? karvel::superposed_rmsd(bad, good) : karvel::superposed_rmsd(good, bad);
  EXPECT_TRUE(std::isnan(r));
  EXPECT_FALSE(std::signbit(r));
}

INSTANTIATE_TEST_SUITE_P(
    cases, rmsd_non_finite_test,
    testing::Values(NonFiniteCase{NaN, 0, 0, false}, NonFiniteCase{-NaN, 3, 2, false},
                    NonFiniteCase{INF, 1, 1, false}, NonFiniteCase{-INF, 2, 0, false},
                    NonFiniteCase{NaN, 2, 1, true}, NonFiniteCase{-NaN, 0, 2, true},
                    NonFiniteCase{INF, 3, 0, true},
                    // Finite, but the sums overflow.
                    NonFiniteCase{1.7e308, 0, 0, false}));

TEST(rmsd_test, min_rmsd_ignores_non_finite_models_in_either_place) {
  const Structure numeric = mirror_x(CORNER);
  const double expected = karvel::superposed_rmsd(CORNER, numeric);
  for (double value : {NaN, -NaN, INF, -INF}) {
    const Structure bad = with_value(CORNER, 1, 1, value);
    EXPECT_EQ(bits(karvel::min_rmsd(karvel::ground_truth_from_models({bad, numeric}), CORNER)),
              bits(expected));
    EXPECT_EQ(bits(karvel::min_rmsd(karvel::ground_truth_from_models({numeric, bad}), CORNER)),
              bits(expected));
    // A structure with a non-finite coordinate matches no model.
    const double r = karvel::min_rmsd(karvel::ground_truth_from_models({numeric, CORNER}), bad);
    EXPECT_TRUE(std::isnan(r));
    EXPECT_FALSE(std::signbit(r));
  }
}

TEST(rmsd_test, min_rmsd_takes_the_least_model_wherever_it_stands) {
  std::mt19937_64 rng(5);
  const Structure s = random_structure(rng, 12);
  const Structure near = rigid_motion(s, Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
  std::vector<Structure> models = {random_structure(rng, 12), random_structure(rng, 12),
                                   random_structure(rng, 12)};
  double far_best = INF;
  for (const Structure& m : models) far_best = std::min(far_best, karvel::superposed_rmsd(s, m));
  EXPECT_EQ(bits(karvel::min_rmsd(karvel::ground_truth_from_models(models), s)), bits(far_best));
  for (std::size_t place = 0; place <= models.size(); ++place) {
    std::vector<Structure> with_near = models;
    with_near.insert(with_near.begin() + static_cast<std::ptrdiff_t>(place), near);
    EXPECT_LT(karvel::min_rmsd(karvel::ground_truth_from_models(with_near), s), 1e-12) << place;
  }
}

TEST(rmsd_test, later_models_are_cut_to_the_first_models_length) {
  std::mt19937_64 rng(9);
  const Structure first = random_structure(rng, 5);
  const Structure second = random_structure(rng, 700);
  const GroundTruth gt = karvel::ground_truth_from_models({first, second});
  EXPECT_EQ(gt.n_models, 2u);
  EXPECT_EQ(gt.n_points, 5u);
  ASSERT_EQ(gt.points.size(), 10u);
  EXPECT_EQ(gt.points.capacity(), 10u);  // the ground truth lives as long as the call: no slack
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(gt.points[j].x, first[j].x);
    EXPECT_EQ(gt.points[5 + j].z, second[j].z);
  }
  // The second model's first five points match themselves exactly.
  const Structure prefix(second.begin(), second.begin() + 5);
  EXPECT_LT(karvel::min_rmsd(gt, prefix), 1e-12);
}

TEST(rmsd_test, empty_models_give_nan_and_later_models_are_not_read) {
  const GroundTruth one = karvel::ground_truth_from_models({{}});
  EXPECT_TRUE(std::isnan(karvel::min_rmsd(one, {})));
  const GroundTruth two = karvel::ground_truth_from_models({{}, {{1, 2, 3}}});
  EXPECT_EQ(two.n_models, 2u);
  EXPECT_EQ(two.n_points, 0u);
  EXPECT_TRUE(two.points.empty());
  EXPECT_TRUE(std::isnan(karvel::min_rmsd(two, {})));
}

struct AbortCase {
  const char* name;
  std::function<void()> call;
  std::string message;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class rmsd_abort_test : public testing::TestWithParam<AbortCase> {};

TEST_P(rmsd_abort_test, exact_message) { EXPECT_PANIC(GetParam().call(), GetParam().message); }

Structure points(std::size_t n) { return Structure(n, Point{1, 2, 3}); }

INSTANTIATE_TEST_SUITE_P(
    cases, rmsd_abort_test,
    testing::Values(
        AbortCase{"no_model", [] { karvel::ground_truth_from_models({}); },
                  "The ground truth must have at least one model !"},
        AbortCase{"short_second_model",
                  [] {
                    karvel::ground_truth_from_models({points(5), points(3)});
                  },
                  "index out of bounds: the len is 3 but the index is 3"},
        AbortCase{"short_third_model",
                  [] {
                    karvel::ground_truth_from_models({points(4), points(6), points(0)});
                  },
                  "index out of bounds: the len is 0 but the index is 0"},
        AbortCase{
            "structure_longer_than_models",
            [] {
              karvel::min_rmsd(karvel::ground_truth_from_models({points(3), points(3)}), points(4));
            },
            "assertion `left == right` failed\n  left: 4\n right: 3"},
        AbortCase{"structure_shorter_than_models",
                  [] { karvel::superposed_rmsd(points(0), points(2)); },
                  "assertion `left == right` failed\n  left: 0\n right: 2"},
        // 100 models of 894785 points need 89478500 entries, past the 89478485 that fit.
        AbortCase{"too_many_points",
                  [] {
                    std::vector<Structure> models(100);
                    models[0] = points(894785);
                    karvel::ground_truth_from_models(models);
                  },
                  "capacity overflow"}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

}  // namespace
