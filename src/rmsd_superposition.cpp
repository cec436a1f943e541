// rmsd_superposition.cpp: the superposed RMSD, and the least over a ground truth's models.
//
// Over proper rotations R, the least sum of squared deviations sum_i |R q'_i - p'_i|^2 of the
// centred points is E - 2 lambda: E is the sum of both structures' squared centred coordinates,
// lambda the largest eigenvalue of a traceless symmetric 4x4 matrix K built from the 3x3
// correlation matrix M, and the eigenvector is the unit quaternion of the best rotation (Horn
// 1987). lambda is found by Newton's method on the characteristic polynomial of K, started above
// the largest root (Theobald 2005); the eigenvector is a row of the adjugate of K - lambda I
// (Liu, Agrafiotis and Theobald 2010). Every step is closed form except the Newton loop, and none
// can choose a reflection.
//
// E - 2 lambda cancels when the structures nearly match: its absolute error is a few units of
// E's last place, so an RMSD of 0 would come out near 1e-7. Below a fraction of E the deviation
// is summed from the rotated points instead; an error of the rotation enters that sum only
// squared. Where lambda is a multiple or nearly multiple root (collinear points, for one) Newton's
// method loses half its digits and the adjugate its rank, and a Jacobi eigensolver on K takes
// over.
//
// A nearly multiple root is also where the rotation is ill-conditioned. For points close to a
// line the turn about the line is set by the small spreads across it, which enter M only as
// products of two of them, beside entries as large as the squared length along the line: rounded
// to that scale, M has lost most of their digits (six points over 20 angstrom with 4e-7 across
// keep about one, and the exact rotation of the rounded M leaves the RMSD 5e-11 to 4e-9 off), so
// that no solver of M can do better. Where such a root's deviation is summed, the correlation is
// therefore summed again in frames whose first axis lies along each structure's line
// (`framed_rotation`).
//
// Everything is plain IEEE arithmetic in a fixed order (the target builds without contraction to
// fused multiply-adds), so a model gets the same bits in whichever lane and build it is scored.
#include "rmsd_superposition.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <support/panic.hpp>

#include "rmsd.hpp"
#include "rmsd_kernels.hpp"
#include "total_order.hpp"

namespace karvel {

using detail::Kernels, detail::kernels, detail::key_index, detail::LANES, detail::Matrix4,
    detail::ROOT_BLOCKS, detail::SIMPLE_ROOT_SLOPE, detail::Superpositions;

namespace {

constexpr double POSITIVE_NAN = std::numeric_limits<double>::quiet_NaN();

// Below this fraction of E the deviation is summed from the rotated points. E - 2 lambda is off by
// a few ulp(E), so above it by a few 1e-15 relative. Samples scored against a protein's models lie
// between 0.1 and 0.5 of E, and nearly all take the formula.
constexpr double SUMMED_BELOW = 1.0 / 8;
constexpr int JACOBI_SWEEPS = 50;
// Of the models of a sample only the least counts, and most are far above it: they need neither
// their eigenvector nor its refinement nor a summed deviation, once a lower bound of their
// deviation puts them above one that is had. From Newton's last iterate lambda_N (scaled back)
// the bound is E - 2 lambda_N - BOUND_MARGIN E, and the least model (earliest of the least) is
// never passed over, since every result is at least that:
// - All four eigenvalues of K lie in [-E/2, E/2] (each is a sum +-s1 +- s2 +- s3 of M's singular
//   values, whose sum is at most sqrt(spread_p spread_q) <= E/2), so every rounding below is
//   counted relative to E.
// - K is symmetric, so the quartic's roots are all real and Newton's iterates from above fall
//   monotonically onto the largest. The rounding of the coefficients and of each evaluation moves
//   the polynomial's value by a few hundred ulp of lambda^4 (its roots being at most 3 lambda in
//   size, K traceless), and an iterate can pass below the root only by that over the slope: where
//   the slope is at least SIMPLE_ROOT_SLOPE lambda^3, by under 1e-10 lambda. Near a double or
//   triple root it could be sqrt(eps) or eps^(1/3) relative and more; such roots fail that test,
//   get no bound, and their models are always finished.
// - A Rayleigh quotient never exceeds the largest eigenvalue, nor does Jacobi's (one of a rotated
//   basis vector), but for their rounding, a few ulp of E: the formula's E - 2 lambda is at least
//   E - 2 lambda_N - 1e-10 E.
// - A summed deviation, sum_i |R q'_i - p'_i|^2, is for any rotation R at least E' - 2 lambda',
//   the exact spread and largest eigenvalue of the points as centred. E and the correlation, sums
//   of n terms, are within n eps E of those, which moves lambda by at most 6 n eps E; that R is a
//   rounded rotation and the sum's own rounding add a few n eps E more.
// So every result is at least E - 2 lambda_N - (1e-10 + 20 n eps) E, and a margin of 1e-3 E covers
// that by far up to BOUNDED_POINTS points (20 n eps < 1e-7), while it still lies far below the
// gaps between the deviations of a sample's models. Beyond that no bound is used. (`find_roots`
// computes the bounds in the vector lanes, its root simple as `simple_root` has it.)
constexpr std::size_t BOUNDED_POINTS = std::size_t{1} << 24;
// Where an off-diagonal entry of a graded matrix counts for nothing (see `jacobi_largest`): at half
// an ulp of the geometric mean of its diagonal entries, or below 2^-600 in a matrix whose largest
// entries are of order 1, far below the 1e-32 that its smallest meaningful entry (a product of two
// roundings of the points) comes to.
constexpr double GRADED_NEGLIGIBLE = 0x1p-53;
constexpr double GRADED_FLOOR = 0x1p-600;

// Horn's matrix of the correlation m (m[3r + c] = sum_i p'_i[r] q'_i[c]): for a unit quaternion
// v, v^T K v is sum_rc R(v)[r][c] m[3r + c], the quantity the best rotation maximizes.
void key_matrix(const double (&m)[9], Matrix4& k) {
  const double xx = m[0], xy = m[1], xz = m[2];
  const double yx = m[3], yy = m[4], yz = m[5];
  const double zx = m[6], zy = m[7], zz = m[8];
  k[0][0] = (xx + yy) + zz;
  k[1][1] = (xx - yy) - zz;
  k[2][2] = (yy - xx) - zz;
  k[3][3] = (zz - xx) - yy;
  k[0][1] = k[1][0] = zy - yz;
  k[0][2] = k[2][0] = xz - zx;
  k[0][3] = k[3][0] = yx - xy;
  k[1][2] = k[2][1] = xy + yx;
  k[1][3] = k[3][1] = xz + zx;
  k[2][3] = k[3][2] = yz + zy;
}

// The 2x2 minors of a 4x4 matrix: rows 0 and 1 in `upper`, rows 2 and 3 in `lower`, both indexed
// by the column pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
struct Minors {
  double upper[6];
  double lower[6];
};

Minors minors(const Matrix4& a) {
  Minors out;
  static constexpr int PAIRS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (int p = 0; p < 6; ++p) {
    const int i = PAIRS[p][0], j = PAIRS[p][1];
    out.upper[p] = a[0][i] * a[1][j] - a[0][j] * a[1][i];
    out.lower[p] = a[2][i] * a[3][j] - a[2][j] * a[3][i];
  }
  return out;
}

// The diagonal of the adjugate of a, from its minors.
void adjugate_diagonal(const Matrix4& a, const Minors& s, double (&d)[4]) {
  const double* u = s.upper;
  const double* w = s.lower;
  d[0] = (a[1][1] * w[5] - a[1][2] * w[4]) + a[1][3] * w[3];
  d[1] = (a[0][0] * w[5] - a[0][2] * w[2]) + a[0][3] * w[1];
  d[2] = (a[3][0] * u[4] - a[3][1] * u[2]) + a[3][3] * u[0];
  d[3] = (a[2][0] * u[3] - a[2][1] * u[1]) + a[2][2] * u[0];
}

// Row `row` of the adjugate of a, from its minors and its diagonal d.
void adjugate_row(const Matrix4& a, const Minors& s, const double (&d)[4], int row,
                  double (&out)[4]) {
  const double* u = s.upper;
  const double* w = s.lower;
  switch (row) {
    case 0:
      out[0] = d[0];
      out[1] = (a[0][2] * w[4] - a[0][1] * w[5]) - a[0][3] * w[3];
      out[2] = (a[3][1] * u[5] - a[3][2] * u[4]) + a[3][3] * u[3];
      out[3] = (a[2][2] * u[4] - a[2][1] * u[5]) - a[2][3] * u[3];
      break;
    case 1:
      out[0] = (a[1][2] * w[2] - a[1][0] * w[5]) - a[1][3] * w[1];
      out[1] = d[1];
      out[2] = (a[3][2] * u[2] - a[3][0] * u[5]) - a[3][3] * u[1];
      out[3] = (a[2][0] * u[5] - a[2][2] * u[2]) + a[2][3] * u[1];
      break;
    case 2:
      out[0] = (a[1][0] * w[4] - a[1][1] * w[2]) + a[1][3] * w[0];
      out[1] = (a[0][1] * w[2] - a[0][0] * w[4]) - a[0][3] * w[0];
      out[2] = d[2];
      out[3] = (a[2][1] * u[2] - a[2][0] * u[4]) - a[2][3] * u[0];
      break;
    default:
      out[0] = (a[1][1] * w[1] - a[1][0] * w[3]) - a[1][2] * w[0];
      out[1] = (a[0][0] * w[3] - a[0][1] * w[1]) + a[0][2] * w[0];
      out[2] = (a[3][1] * u[1] - a[3][0] * u[3]) - a[3][2] * u[0];
      out[3] = d[3];
      break;
  }
}

double norm2(const double (&v)[4]) {
  return (v[0] * v[0] + v[1] * v[1]) + (v[2] * v[2] + v[3] * v[3]);
}

// An eigenvector of k for the simple eigenvalue lambda: the adjugate of K - lambda I is the
// product of the other three gaps times v v^T, so its row with the largest diagonal entry is the
// longest multiple of v. False when that row vanishes.
bool adjugate_eigenvector(const Matrix4& k, double lambda, double (&v)[4]) {
  Matrix4 a;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) a[i][j] = k[i][j];
    a[i][i] = k[i][i] - lambda;
  }
  const Minors s = minors(a);
  double diagonal[4];
  adjugate_diagonal(a, s, diagonal);
  int row = 0;
  for (int i = 1; i < 4; ++i) {
    if (std::abs(diagonal[i]) > std::abs(diagonal[row])) row = i;
  }
  adjugate_row(a, s, diagonal, row, v);
  const double length = norm2(v);
  return length > 0.0 && std::isfinite(length);
}

// v^T k v / v^T v.
double rayleigh_quotient(const Matrix4& k, const double (&v)[4]) {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    sum += v[i] * (((k[i][0] * v[0] + k[i][1] * v[1]) + k[i][2] * v[2]) + k[i][3] * v[3]);
  }
  return sum / norm2(v);
}

// The largest eigenvalue of the symmetric k and its eigenvector, by cyclic Jacobi rotations.
// Slower than the closed form, but its eigenvector is accurate whatever the multiplicity.
// A graded k has diagonal entries of very different sizes, each significant to its own last
// places: an off-diagonal entry is dropped from the first sweep on once it is a rounding error
// beside the geometric mean of its two diagonal entries (which moves neither eigenvalue nor vector
// by more than their rounding) or lies far below anything that k's entries, of order 1, can
// resolve. Left to the rotations, such entries would keep shrinking into the subnormal range,
// where each operation takes a hundred times as long.
double jacobi_largest(const Matrix4& k, double (&v)[4], bool graded = false) {
  Matrix4 a, e;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      a[i][j] = k[i][j];
      e[i][j] = i == j ? 1.0 : 0.0;
    }
  }
  for (int sweep = 0; sweep < JACOBI_SWEEPS; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < 3; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        const double apq = a[p][q];
        if (apq == 0.0) continue;
        if (graded && (std::abs(apq) <= GRADED_NEGLIGIBLE * (std::sqrt(std::abs(a[p][p])) *
                                                             std::sqrt(std::abs(a[q][q]))) ||
                       std::abs(apq) < GRADED_FLOOR)) {
          a[p][q] = a[q][p] = 0.0;
          continue;
        }
        // An entry below half an ulp of both diagonal entries changes neither: drop it.
        const double g = 100.0 * std::abs(apq);
        if (sweep > 3 && std::abs(a[p][p]) + g == std::abs(a[p][p]) &&
            std::abs(a[q][q]) + g == std::abs(a[q][q])) {
          a[p][q] = a[q][p] = 0.0;
          continue;
        }
        rotated = true;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
        const double t =
            std::abs(theta) > 1e150
                ? 0.5 / theta
                : std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int r = 0; r < 4; ++r) {
          const double arp = a[r][p], arq = a[r][q];
          a[r][p] = c * arp - s * arq;
          a[r][q] = s * arp + c * arq;
        }
        for (int r = 0; r < 4; ++r) {
          const double apr = a[p][r], aqr = a[q][r];
          a[p][r] = c * apr - s * aqr;
          a[q][r] = s * apr + c * aqr;
        }
        a[p][q] = a[q][p] = 0.0;
        for (int r = 0; r < 4; ++r) {
          const double erp = e[r][p], erq = e[r][q];
          e[r][p] = c * erp - s * erq;
          e[r][q] = s * erp + c * erq;
        }
      }
    }
    if (!rotated) break;
  }
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (a[i][i] > a[best][best]) best = i;
  }
  for (int i = 0; i < 4; ++i) v[i] = e[i][best];
  return a[best][best];
}

// The rotation of the quaternion v (any nonzero length), row by row.
// Always inlined into the common path, which calls it for every summed model.
[[gnu::always_inline]] inline void rotation_matrix(const double (&v)[4], double (&r)[9]) {
  const double a = v[0], b = v[1], c = v[2], d = v[3];
  const double f = 1.0 / norm2(v);
  const double aa = a * a, bb = b * b, cc = c * c, dd = d * d;
  const double ab = a * b, ac = a * c, ad = a * d, bc = b * c, bd = b * d, cd = c * d;
  r[0] = ((aa + bb) - (cc + dd)) * f;
  r[1] = 2.0 * (bc - ad) * f;
  r[2] = 2.0 * (bd + ac) * f;
  r[3] = 2.0 * (bc + ad) * f;
  r[4] = ((aa - bb) + (cc - dd)) * f;
  r[5] = 2.0 * (cd - ab) * f;
  r[6] = 2.0 * (bd - ac) * f;
  r[7] = 2.0 * (cd + ab) * f;
  r[8] = ((aa - bb) - (cc - dd)) * f;
}

// Unit vectors along the largest singular direction of s, on the left in u and on the right in v,
// by one step of the power iteration from s's longest column. Where they serve, the largest
// singular value stands far above the others, so that one step leaves them a tiny angle off, and
// only a frame is built from them: its first axis need not be exact.
void principal_axes(const double (&s)[9], double (&u)[3], double (&v)[3]) {
  int j = 0;
  double longest = -1.0;
  for (int col = 0; col < 3; ++col) {
    const double length = (s[col] * s[col] + s[3 + col] * s[3 + col]) + s[6 + col] * s[6 + col];
    if (length > longest) {
      longest = length;
      j = col;
    }
  }
  // s^T of s's column j has the length of that column squared as its entry j: never 0, nor is
  // s v, whose product with that column is |s^T column| > 0.
  const double column[3] = {s[j], s[3 + j], s[6 + j]};
  for (int col = 0; col < 3; ++col) {
    v[col] = (s[col] * column[0] + s[3 + col] * column[1]) + s[6 + col] * column[2];
  }
  const double v_length = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
  for (double& x : v) x /= v_length;
  for (int row = 0; row < 3; ++row) {
    u[row] = (s[3 * row] * v[0] + s[3 * row + 1] * v[1]) + s[3 * row + 2] * v[2];
  }
  const double u_length = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
  for (double& x : u) x /= u_length;
}

// A proper rotation, row by row, whose first row is the unit vector a: the second row is a times
// the coordinate axis on which a is shortest (so that the product is no shorter than sqrt(2/3)),
// normalized; the third the product of the first two.
void frame_along(const double (&a)[3], double (&f)[9]) {
  int k = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(a[i]) < std::abs(a[k])) k = i;
  }
  double b[3];
  if (k == 0) {
    b[0] = 0.0, b[1] = a[2], b[2] = -a[1];
  } else if (k == 1) {
    b[0] = -a[2], b[1] = 0.0, b[2] = a[0];
  } else {
    b[0] = a[1], b[1] = -a[0], b[2] = 0.0;
  }
  const double length = std::sqrt((b[0] * b[0] + b[1] * b[1]) + b[2] * b[2]);
  for (double& x : b) x /= length;
  f[0] = a[0], f[1] = a[1], f[2] = a[2];
  f[3] = b[0], f[4] = b[1], f[5] = b[2];
  f[6] = a[1] * b[2] - a[2] * b[1];
  f[7] = a[2] * b[0] - a[0] * b[2];
  f[8] = a[0] * b[1] - a[1] * b[0];
}

// f times (x, y, z).
void turned(const double (&f)[9], double x, double y, double z, double (&out)[3]) {
  for (int r = 0; r < 3; ++r) out[r] = (f[3 * r] * x + f[3 * r + 1] * y) + f[3 * r + 2] * z;
}

// The best rotation of the model in lane `lane` of the block onto the structure (c its centroid)
// where the largest root is not simple; m is their correlation, down the scale of its key matrix
// (2^-exponent). Each structure is turned into a frame whose first axis lies along its principal
// direction, and the correlation h of the turned points is summed anew: of points near a line,
// the coordinates across it are then small numbers of their own, and the entries of h across the
// line sums of products of small numbers, each exact to its own last places, not the remainders
// of cancelling large ones. The key matrix of h less h_xx on its diagonal keeps them so: h_xx
// drops out of its top left 2x2 block (the identity and the turns about the line), which holds
// the small entries alone, and Jacobi's method finds the eigenvector from it as exactly as they
// are given. The frames and that turn give the rotation. Rounding the turned points moves each by
// a few units in the last place of its distance from the centroid, which moves the least
// deviation no further than that change of the input would.
void framed_rotation(const double* block, std::size_t lane, std::span<const Point> structure,
                     const Point& c, const double (&m)[9], double down, double (&rotation)[9]) {
  double s[9];
  for (int i = 0; i < 9; ++i) s[i] = m[i] * down;
  double u[3], v[3];
  principal_axes(s, u, v);
  double fp[9], fq[9];
  frame_along(u, fp);
  frame_along(v, fq);
  // Bounded by the spreads (Cauchy-Schwarz), which are finite where a deviation is summed.
  double h[9] = {};
  const double* q = block + lane;
  for (const Point& point : structure) {
    double a[3], b[3];
    turned(fp, point.x - c.x, point.y - c.y, point.z - c.z, a);
    turned(fq, q[0], q[LANES], q[2 * LANES], b);
    q += 3 * LANES;
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) h[3 * r + col] += a[r] * b[col];
    }
  }
  for (double& x : h) x *= down;
  Matrix4 k;
  key_matrix(h, k);
  const double xx = h[0], yy = h[4], zz = h[8];
  k[0][0] = yy + zz;
  k[1][1] = -(yy + zz);
  k[2][2] = (yy - zz) - 2.0 * xx;
  k[3][3] = (zz - yy) - 2.0 * xx;
  double w[4];
  jacobi_largest(k, w, true);
  double turn[9];
  rotation_matrix(w, turn);
  // fp^T turn fq.
  double t[9];
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      t[3 * r + col] =
          (turn[3 * r] * fq[col] + turn[3 * r + 1] * fq[3 + col]) + turn[3 * r + 2] * fq[6 + col];
    }
  }
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      rotation[3 * r + col] = (fp[r] * t[col] + fp[3 + r] * t[3 + col]) + fp[6 + r] * t[6 + col];
    }
  }
}

// A NaN deviation can only come from an overflow of finite input. The hardware's default NaN has
// its sign bit set, which would rank it below every number; every NaN result is the positive
// one, as for non-finite input.
double positive(double deviation) { return std::isnan(deviation) ? POSITIVE_NAN : deviation; }

// How a model's least sum of squared deviations is had once its root is found.
enum class Deviation {
  formula,  // from the root: known
  summed,   // from the points turned by the rotation given
  framed,   // from the points turned by `framed_rotation`, the root being no simple one
};

// Whether Newton's root is simple (see SIMPLE_ROOT_SLOPE).
bool simple_root(double lambda, double slope) {
  return slope >= SIMPLE_ROOT_SLOPE * (lambda * lambda * lambda);
}

// The least sum of squared deviations of the model in lane `lane` of the block from its root, or
// how it is to be summed and, when it is from the root's eigenvector, the rotation.
Deviation finish(const Superpositions& block, std::size_t lane, double& deviation,
                 double (&rotation)[9]) {
  Matrix4 k;
  for (int i = 0; i < 4; ++i) {
    for (int j = i; j < 4; ++j) k[i][j] = k[j][i] = block.k[key_index(i, j)][lane];
  }
  const double e = block.e[lane];
  const double up = block.up[lane];
  // Where the root is simple, the adjugate gives its eigenvector, and the eigenvector's Rayleigh
  // quotient the eigenvalue again with the error of the vector squared: more exact than Newton's
  // root, which carries the rounding of the coefficients divided by the slope.
  double v[4];
  double lambda = block.lambda[lane];
  const bool found = adjugate_eigenvector(k, lambda, v);
  const bool simple = found && simple_root(lambda, block.slope[lane]);
  // Next to another eigenvalue the eigenvector of K is as uncertain as M's rounding over the gap,
  // and a deviation to be summed is summed from `framed_rotation` instead. No Rayleigh quotient
  // exceeds the root, so where that of the adjugate's vector already puts the deviation below
  // the bound, it is summed whatever the exact root, and the eigensolver on K is not needed.
  if (!simple && found && e - 2.0 * (rayleigh_quotient(k, v) * up) < SUMMED_BELOW * e) {
    return Deviation::framed;
  }
  lambda = simple ? rayleigh_quotient(k, v) : jacobi_largest(k, v);

  deviation = positive(e - 2.0 * (lambda * up));
  if (deviation >= SUMMED_BELOW * e) return Deviation::formula;
  if (!simple) return Deviation::framed;

  // The eigenvector again at the refined eigenvalue, with the error of the first one squared.
  double w[4];
  if (adjugate_eigenvector(k, lambda, w)) std::copy(w, w + 4, v);
  rotation_matrix(v, rotation);
  return Deviation::summed;
}

// `framed_rotation` for the lanes of a block that are framed, into their columns of `rotations`.
// Rare, and kept out of line so that the common path stays compact.
[[gnu::cold, gnu::noinline]] void framed_rotations(const double* block,
                                                   std::span<const Point> structure, const Point& c,
                                                   const double (&m)[9][LANES],
                                                   const Superpositions& superpositions,
                                                   const bool (&framed)[LANES],
                                                   double (&rotations)[9][LANES]) {
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    if (!framed[lane]) continue;
    double correlation[9], r[9];
    for (int e = 0; e < 9; ++e) correlation[e] = m[e][lane];
    framed_rotation(block, lane, structure, c, correlation, superpositions.down[lane], r);
    for (int e = 0; e < 9; ++e) rotations[e][lane] = r[e];
  }
}

// The least of the deviations offered, in IEEE 754 total order, the earliest winning ties.
struct Least {
  bool any = false;
  double value = 0.0;
  std::uint64_t key = 0;  // total_order_key(value)
  void offer(double d) {
    const std::uint64_t k = total_order_key(d);
    if (!any || k < key) value = d, key = k;
    any = true;
  }
  // A deviation of at least `bound` cannot be the least where bound > limit(): it is above a
  // deviation had. A NaN ranks above every number, so that a NaN had proves nothing.
  double limit() const {
    return any && !std::isnan(value) ? value : std::numeric_limits<double>::infinity();
  }
};

// The deviations of the lanes `which` of a block, into their places of `deviations`; m is the
// block's correlation. A summed lane's sum is its own, whatever the other lanes hold (the identity
// in those not summed), so that the lanes finished together do not change any lane's bits.
void finish_lanes(const Kernels& kernel, const GroundTruth& ground_truth, std::size_t b,
                  std::span<const Point> structure, const Point& c, const double (&m)[9][LANES],
                  const Superpositions& superpositions, const bool (&which)[LANES],
                  double* deviations) {
  const double* block = ground_truth.centred.get() + b * ground_truth.n_points * 3 * LANES;
  bool summed[LANES] = {}, framed[LANES] = {};
  bool any_summed = false, any_framed = false;
  double rotations[9][LANES];  // the identity in the lanes not summed
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (which[lane]) {
      if (const Deviation how = finish(superpositions, lane, deviations[lane], r);
          how != Deviation::formula) {
        summed[lane] = any_summed = true;
        framed[lane] = how == Deviation::framed;
        any_framed = any_framed || framed[lane];
      }
    }
    for (int e = 0; e < 9; ++e) rotations[e][lane] = r[e];
  }
  if (any_framed) framed_rotations(block, structure, c, m, superpositions, framed, rotations);
  if (any_summed) {
    double sums[LANES];
    kernel.deviations(block, structure, c, rotations, sums);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      if (summed[lane]) deviations[lane] = positive(sums[lane]);
    }
  }
}

// Centroid of the points: per coordinate, the sum from 0.0 in index order divided by n.
Point centroid(std::span<const Point> points) {
  double x = 0.0, y = 0.0, z = 0.0;
  for (const Point& p : points) {
    x += p.x;
    y += p.y;
    z += p.z;
  }
  const double n = static_cast<double>(points.size());
  return {x / n, y / n, z / n};
}

// Sum of the squared coordinates of the points about c, in index order; with `centred` not
// null, the points about c into it.
double spread_about(std::span<const Point> points, const Point& c, Point* centred) {
  double sum = 0.0;
  for (const Point& p : points) {
    const double x = p.x - c.x, y = p.y - c.y, z = p.z - c.z;
    if (centred != nullptr) *centred++ = {x, y, z};
    sum += (x * x + y * y) + z * z;
  }
  return sum;
}

}  // namespace

double superposed_rmsd(std::span<const Point> p, std::span<const Point> q) {
  GroundTruthBuilder builder;
  builder.points().assign(q.begin(), q.end());
  builder.end_model();
  return min_rmsd(std::move(builder).finish(), p);
}

double min_rmsd(const GroundTruth& ground_truth, std::span<const Point> structure) {
  Point buffer[detail::CENTRED_ON_STACK];
  return detail::min_rmsd_in(ground_truth, structure, buffer);
}

double detail::min_rmsd_in(const GroundTruth& ground_truth, std::span<const Point> structure,
                           std::span<Point> buffer) {
  const std::size_t n = ground_truth.n_points;
  if (structure.size() != n) {
    support::panic("assertion `left == right` failed\n  left: " + std::to_string(structure.size()) +
                   "\n right: " + std::to_string(n));
  }
  // Without points the centroids are 0/0.
  if (n == 0) return POSITIVE_NAN;

  const Point c = centroid(structure);
  const bool centred = n <= buffer.size();
  const double spread = spread_about(structure, c, centred ? buffer.data() : nullptr);
  const std::span<const Point> centred_points = buffer.first(centred ? n : 0);
  const Kernels& kernel = kernels();
  const bool bounded = n <= BOUNDED_POINTS;
  constexpr double NONE = -std::numeric_limits<double>::infinity();
  const std::size_t blocks = (std::size_t{ground_truth.n_models} + LANES - 1) / LANES;
  // The least deviation of the models had so far: the others lie above.
  Least least;
  for (std::size_t group = 0; group < blocks; group += ROOT_BLOCKS) {
    const std::size_t count = std::min(ROOT_BLOCKS, blocks - group);
    const std::size_t first_model = group * LANES;
    const std::size_t models = std::min(count * LANES, ground_truth.n_models - first_model);
    double m[ROOT_BLOCKS][9][LANES];
    Superpositions superpositions[ROOT_BLOCKS];
    for (std::size_t b = 0; b < count; ++b) {
      const double* block = ground_truth.centred.get() + (group + b) * n * 3 * LANES;
      if (centred) {
        kernel.correlate_centred(block, centred_points, m[b]);
      } else {
        kernel.correlate(block, structure, c, m[b]);
      }
      double spreads[LANES];
      for (std::size_t lane = 0; lane < LANES; ++lane) {
        const std::size_t model = first_model + b * LANES + lane;
        spreads[lane] = model < ground_truth.n_models ? ground_truth.spread[model] : 0.0;
      }
      kernel.prepare(m[b], spread, spreads, superpositions[b]);
    }
    kernel.find_roots(superpositions, count);

    // The deviation of every model of the group that can still be the least: those solved
    // without a root as they are, then the one with the least bound, then those whose bound does
    // not put them above the least had by then. The least is the same in whichever order they
    // are offered: of equal keys, the bits are equal.
    double deviations[ROOT_BLOCKS * LANES];
    double bounds[ROOT_BLOCKS * LANES];
    bool had[ROOT_BLOCKS * LANES] = {};
    std::size_t lowest = models;
    for (std::size_t j = 0; j < models; ++j) {
      const Superpositions& sp = superpositions[j / LANES];
      const std::size_t lane = j % LANES;
      if (sp.solved[lane] != 0) {
        deviations[j] = sp.result[lane];
        had[j] = true;
        least.offer(deviations[j]);
        continue;
      }
      bounds[j] = bounded ? sp.bound[lane] : NONE;
      if (lowest == models || bounds[j] < bounds[lowest]) lowest = j;
    }
    if (lowest < models && !(bounds[lowest] > least.limit())) {
      bool which[LANES] = {};
      which[lowest % LANES] = true;
      finish_lanes(kernel, ground_truth, group + lowest / LANES, structure, c, m[lowest / LANES],
                   superpositions[lowest / LANES], which, deviations + lowest / LANES * LANES);
      had[lowest] = true;
      least.offer(deviations[lowest]);
    }
    // The rest are judged by the limit as it stands once the lowest is had; the deviations of the
    // blocks finished after it are offered, but the limit is not read again.
    const double limit = least.limit();
    for (std::size_t b = 0; b < count; ++b) {
      bool which[LANES] = {};
      bool any = false;
      for (std::size_t lane = 0; lane < LANES; ++lane) {
        const std::size_t j = b * LANES + lane;
        which[lane] = j < models && !had[j] && !(bounds[j] > limit);
        any = any || which[lane];
      }
      if (!any) continue;
      finish_lanes(kernel, ground_truth, group + b, structure, c, m[b], superpositions[b], which,
                   deviations + b * LANES);
      for (std::size_t lane = 0; lane < LANES; ++lane) {
        if (which[lane]) least.offer(deviations[b * LANES + lane]);
      }
    }
  }
  // The root of the mean is monotonic, so the least deviation gives the least RMSD, once.
  return positive(std::sqrt(least.value / static_cast<double>(n)));
}

}  // namespace karvel
