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
#include <rmsd_superposition.hpp>
#include <string>
#include <support/test_panic.hpp>
#include <total_order.hpp>
#include <vector>

#include "../../bench/bench_data.hpp"
#include "random_structures.hpp"

namespace {

using test_structures::moved;
using test_structures::noised;
using test_structures::rigid_motion;
using test_structures::spread;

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

// The least superposed RMSD of the structure over the models, each scored alone, in IEEE 754
// total order.
double least_alone(const std::vector<Structure>& models, const Structure& structure) {
  double least = karvel::superposed_rmsd(structure, models[0]);
  for (const Structure& model : models) {
    const double r = karvel::superposed_rmsd(structure, model);
    if (karvel::total_order_key(r) < karvel::total_order_key(least)) least = r;
  }
  return least;
}

struct LeastCase {
  const char* name;
  std::function<std::pair<Structure, std::vector<Structure>>(std::mt19937_64&)> draw;
};

void PrintTo(const LeastCase& c, std::ostream* os) { *os << c.name; }

class rmsd_least_test : public testing::TestWithParam<LeastCase> {};

// Models far above the least are passed over without their eigenvectors; whatever the deviations'
// gaps, roundings and kinds, the least must keep the bits it has alone, in whichever place and
// block it stands, on both kernel tables.
TEST_P(rmsd_least_test, is_the_least_of_the_models_alone_in_every_place) {
  using karvel::detail::KernelTable;
  std::vector<KernelTable> tables = {KernelTable::baseline};
  if (karvel::detail::kernel_table_supported(KernelTable::avx2))
    tables.push_back(KernelTable::avx2);
  std::mt19937_64 rng(47);
  for (int rep = 0; rep < 6; ++rep) {
    auto [structure, models] = GetParam().draw(rng);
    const double expected = least_alone(models, structure);
    for (std::size_t place = 0; place < models.size(); ++place) {
      for (const KernelTable table : tables) {
        const karvel::detail::ScopedKernelTable scope(table);
        EXPECT_EQ(bits(karvel::min_rmsd(karvel::ground_truth_from_models(models), structure)),
                  bits(expected))
            << rep << " " << place << " table " << static_cast<int>(table);
      }
      std::rotate(models.begin(), models.begin() + 1, models.end());
    }
  }
}

// Rigid motions of one copy of s with noise sigma, each with extra noise jitter of its own: their
// deviations differ by rounding alone, or by far less than any margin a bound could allow.
std::vector<Structure> copies(std::mt19937_64& rng, const Structure& s, std::size_t count,
                              double sigma, double jitter) {
  const Structure q = noised(s, rng, sigma);
  std::vector<Structure> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(moved(noised(q, rng, jitter), rng));
  return out;
}

const std::vector<Structure>& trp_cage() {
  static const std::vector<Structure> models = bench_data::load_models("1l2y_ca.json");
  return models;
}

// The ground truth with `first` in front of `rest`.
std::vector<Structure> in_front(Structure first, std::vector<Structure> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

INSTANTIATE_TEST_SUITE_P(
    cases, rmsd_least_test,
    testing::Values(
        // Deviations from the formula, equal but for rounding, or within the margin of each other.
        LeastCase{"far_rigid_copies",
                  [](std::mt19937_64& rng) {
                    const Structure s = spread(rng, 20, 10, 7, 4);
                    return std::pair{s, copies(rng, s, 9, 3, 0)};
                  }},
        LeastCase{"far_copies_within_the_margin",
                  [](std::mt19937_64& rng) {
                    const Structure s = spread(rng, 20, 10, 7, 4);
                    return std::pair{s, copies(rng, s, 9, 3, 1e-3)};
                  }},
        // Summed deviations, far below the formula's rounding.
        LeastCase{"near_rigid_copies",
                  [](std::mt19937_64& rng) {
                    const Structure s = spread(rng, 20, 10, 7, 4);
                    return std::pair{s, copies(rng, s, 9, 1e-3, 0)};
                  }},
        LeastCase{"near_copies_and_exact_ties",
                  [](std::mt19937_64& rng) {
                    const Structure s = spread(rng, 20, 10, 7, 4);
                    std::vector<Structure> models = copies(rng, s, 4, 1e-6, 1e-9);
                    models.push_back(models[1]);
                    models.push_back(models[3]);
                    models.push_back(moved(s, rng, 2));
                    return std::pair{s, models};
                  }},
        // A root that is no simple one, beside models barely above or below it.
        LeastCase{"inverted_cube_beside_near_ones",
                  [](std::mt19937_64& rng) {
                    const Structure s = moved(cube(), rng);
                    return std::pair{s, in_front(moved(inverted(cube()), rng),
                                                 copies(rng, inverted(cube()), 4, 1e-7, 1e-9))};
                  }},
        LeastCase{"inverted_tetrahedron_beside_near_ones",
                  [](std::mt19937_64& rng) {
                    const Structure s = moved(TETRAHEDRON, rng);
                    return std::pair{s, in_front(moved(inverted(TETRAHEDRON), rng),
                                                 copies(rng, inverted(TETRAHEDRON), 4, 1e-6, 0))};
                  }},
        // A NaN, and the overflow of finite coordinates, either in the correlation or only in
        // the spread: none of them may hide the others, nor be taken for the least.
        LeastCase{
            "nan_model",
            [](std::mt19937_64& rng) {
              const Structure s = spread(rng, 20, 10, 7, 4);
              return std::pair{s, in_front(with_value(s, 3, 1, NaN), copies(rng, s, 6, 3, 0))};
            }},
        LeastCase{
            "overflowing_correlation",
            [](std::mt19937_64& rng) {
              const Structure s = spread(rng, 20, 10, 7, 4);
              return std::pair{s, in_front(with_value(s, 0, 0, 1.7e308), copies(rng, s, 6, 3, 0))};
            }},
        LeastCase{"overflowing_spread",
                  [](std::mt19937_64& rng) {
                    const Structure s = spread(rng, 20, 10, 7, 4);
                    Structure huge = s;
                    for (Point& p : huge) p = {p.x * 1e153, p.y * 1e153, p.z * 1e153};
                    return std::pair{s, in_front(huge, copies(rng, s, 6, 3, 0))};
                  }},
        // The 38 trp-cage models, with the least in every place and block: near one of them, or
        // far from all, as the samples of a run are.
        LeastCase{"trp_cage_near_one",
                  [](std::mt19937_64& rng) {
                    const std::vector<Structure>& models = trp_cage();
                    return std::pair{moved(models[rng() % models.size()], rng, 0.5), models};
                  }},
        LeastCase{"trp_cage_far",
                  [](std::mt19937_64& rng) {
                    return std::pair{random_structure(rng, trp_cage()[0].size()), trp_cage()};
                  }},
        // More models than have their roots found at once: the least of the first ones must
        // carry over to the later ones.
        LeastCase{"trp_cage_and_as_many_noisy_copies",
                  [](std::mt19937_64& rng) {
                    std::vector<Structure> models = trp_cage();
                    for (const Structure& m : trp_cage()) models.push_back(moved(m, rng, 1));
                    return std::pair{moved(models[rng() % models.size()], rng, 0.5), models};
                  }}),
    [](const testing::TestParamInfo<LeastCase>& info) { return std::string(info.param.name); });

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

// A structure centred into a buffer and one centred in each block's pass give the same bits, on
// both sides of the length that the stack holds, whichever way each model's deviation is had.
TEST(rmsd_test, centring_once_or_per_block_gives_the_same_bits) {
  using karvel::detail::KernelTable;
  constexpr std::size_t LIMIT = karvel::detail::CENTRED_ON_STACK;
  std::vector<KernelTable> tables = {KernelTable::baseline};
  if (karvel::detail::kernel_table_supported(KernelTable::avx2))
    tables.push_back(KernelTable::avx2);
  std::mt19937_64 rng(61);
  for (const std::size_t n : {std::size_t{3}, LIMIT - 1, LIMIT, LIMIT + 1}) {
    const Structure s = spread(rng, n, 10, 7, 4);
    // Summed, formula and framed deviations, and one model past the first block.
    const std::vector<Structure> models = {moved(s, rng, 1e-7), moved(s, rng, 1),
                                           moved(mirror_x(s), rng), spread(rng, n, 10, 7, 4),
                                           moved(spread(rng, n, 10, 0, 0), rng)};
    std::vector<std::vector<Structure>> truths = {models};
    for (const Structure& m : models) truths.push_back({m});
    std::vector<Point> buffer(n);
    for (const KernelTable table : tables) {
      const karvel::detail::ScopedKernelTable scope(table);
      for (std::size_t t = 0; t < truths.size(); ++t) {
        const GroundTruth truth = karvel::ground_truth_from_models(truths[t]);
        const double once = karvel::detail::min_rmsd_in(truth, s, buffer);
        EXPECT_EQ(bits(karvel::detail::min_rmsd_in(truth, s, {})), bits(once))
            << n << " " << t << " table " << static_cast<int>(table);
        EXPECT_EQ(bits(karvel::min_rmsd(truth, s)), bits(once))
            << n << " " << t << " table " << static_cast<int>(table);
      }
    }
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
