// The four-point transform: exact examples, degenerate cells, and accuracy
// against a 113-bit reference at every scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calibration/perspective_solver.h"
#include "motorcal/motor_calibrator.h"

namespace {

using Quad = std::vector<SPosition2D>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A cell whose transform needs c8 = 0: source, then target.
constexpr SPosition2D kOriginToInfinity[2][4] = {{{1, 0}, {2, 0}, {1, 1}, {2, 2}},
                                                 {{1, 0}, {2, 0}, {1, 1}, {2, 1}}};

// Applies the nine coefficients as a row-major 3 x 3 matrix: c[0..2] and c[3..5] give the
// numerators of x and y, and c[6..8] the divisor w they share. It does not test w, so a point
// where w is 0 comes out non-finite.
SPosition2D map_point(const double* c, SPosition2D p) {
  const double w = (c[6] * p.x + c[7] * p.y) + c[8];
  return {((c[0] * p.x + c[1] * p.y) + c[2]) / w, ((c[3] * p.x + c[4] * p.y) + c[5]) / w};
}

// ---------------------------------------------------------------------------
// Exact examples: expected coefficients worked out by hand.

struct ExactCase {
  // Also becomes the suffix of the generated test name, so it must be unique in its table and hold
  // only letters, digits and underscores.
  const char* name;
  Quad src, dst;
  double coefficient[9];
};

// To check a row by hand, map one source corner. In "perspective" the corner (1, 1) has w = 1 -
// 1/3 - 1/3 = 1/3 and both numerators 2/3, giving (2, 2). "reordered_pairs" lists the same pairs
// in another order and expects the same coefficients, since only the pairing of source and target
// matters.
const ExactCase kExactCases[] = {
    {"identity",
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"shift",
     {{1, 2}, {11, 2}, {1, 12}, {11, 12}},
     {{0, 0}, {10, 0}, {0, 10}, {10, 10}},
     {1, 0, -1, 0, 1, -2, 0, 0, 1}},
    {"perspective",
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {{0, 0}, {1, 0}, {0, 1}, {2, 2}},
     {2.0 / 3, 0, 0, 0, 2.0 / 3, 0, -1.0 / 3, -1.0 / 3, 1}},
    {"perspective_inverse",
     {{0, 0}, {1, 0}, {0, 1}, {2, 2}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {1.5, 0, 0, 0, 1.5, 0, 0.5, 0.5, 1}},
    {"reordered_pairs",
     {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
     {{2, 2}, {0, 1}, {1, 0}, {0, 0}},
     {2.0 / 3, 0, 0, 0, 2.0 / 3, 0, -1.0 / 3, -1.0 / 3, 1}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages. It must stay in the namespace of the struct to be found.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactTable : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactTable, CoefficientsAndRecordUntouched) {
  const ExactCase& c = GetParam();
  SCalibrateResult r;
  // The fields beside the coefficients get recognisable values first, so that the checks at the
  // end can tell whether the solve wrote to them.
  r.region = {{7, 7}};
  r.startPos = {-3, -4};
  r.endPos = {5, 6};
  ASSERT_EQ(CMotorCalibrator::CalculatePerspectiveTransform(c.src, c.dst, r), 1);
  // Doubles between 1 and 2 are 2.2e-16 apart, so 4e-16 lets a coefficient such as 1.5 be one step
  // off but not two.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(r.coefficient[k], c.coefficient[k], 4e-16) << "c" << k;
  // Compared exactly: c8 fixes the common scale of the nine coefficients, and the other eight are
  // only comparable with the table when it is 1.
  EXPECT_EQ(r.coefficient[8], 1.0);
  ASSERT_EQ(r.region.size(), 1u);
  EXPECT_EQ(r.region[0].x, 7);
  EXPECT_EQ(r.startPos.x, -3);
  EXPECT_EQ(r.endPos.y, 6);
}

INSTANTIATE_TEST_SUITE_P(Solver, ExactTable, ::testing::ValuesIn(kExactCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Solver, PerspectiveExampleMapsMidpointToItself) {
  SCalibrateResult r;
  ASSERT_EQ(CMotorCalibrator::CalculatePerspectiveTransform({{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                                                            {{0, 0}, {1, 0}, {0, 1}, {2, 2}}, r),
            1);
  const SPosition2D far = map_point(r.coefficient, {1, 1});
  // By hand: w = 1 - 1/6 - 1/6 = 2/3 and each numerator is 2/3 * 0.5 = 1/3, so the image is 0.5 in
  // both axes although the corner (1, 1) moves to 2.
  const SPosition2D mid = map_point(r.coefficient, {0.5, 0.5});
  EXPECT_NEAR(far.x, 2, 1e-15);
  EXPECT_NEAR(far.y, 2, 1e-15);
  EXPECT_NEAR(mid.x, 0.5, 1e-15);
  EXPECT_NEAR(mid.y, 0.5, 1e-15);
}

TEST(Solver, WrongListSizesLeaveTheRecordAlone) {
  const Quad four = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // None, one too few and one too many, each tried as the source and as the target list. The 7s
  // must survive, unlike in a four-point cell that turns out degenerate, where the record is reset
  // to the identity.
  const Quad lists[] = {{}, {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}}};
  for (const Quad& other : lists) {
    SCalibrateResult r;
    for (double& c : r.coefficient) c = 7;
    EXPECT_EQ(CMotorCalibrator::CalculatePerspectiveTransform(other, four, r), 0);
    EXPECT_EQ(CMotorCalibrator::CalculatePerspectiveTransform(four, other, r), 0);
    for (double c : r.coefficient) EXPECT_EQ(c, 7);
  }
}

// ---------------------------------------------------------------------------
// Valid and degenerate cells side by side: rejecting a valid cell is as wrong
// as accepting a degenerate one.

struct CellCase {
  const char* name;
  Quad src, dst;
  int ok;  // expected result
};

// The cases come in contrasting groups. "micro_cell" spans an area of about 1e-12 and must pass
// while "collinear_tiny" of the same size must fail, which rules out any fixed area threshold. The
// cases near 1e308 overflow in plain sums (1e308 + 1.2e308 exceeds 1.8e308) or differences
// (1.7e308 + 1.7e308). "non_convex_target" solves to c6 = c7 = -4/3, so w is -5/3 at (1, 1) and 1
// at the origin: a change of sign inside the cell is accepted as long as the corners map.
const CellCase kCellCases[] = {
    {"unit_square", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 1},
    {"micro_cell",
     {{0, 0}, {1e-6, 0}, {0, 1e-6}, {1.1e-6, 1e-6}},
     {{0, 0}, {1e-6, 0}, {0, 1e-6}, {1e-6, 1e-6}},
     1},
    {"far_from_origin",
     {{1e9, 1e9}, {1e9 + 1, 1e9}, {1e9, 1e9 + 1}, {1e9 + 1, 1e9 + 1}},
     {{1e9 + 0.001, 1e9}, {1e9 + 1, 1e9}, {1e9, 1e9 + 1}, {1e9 + 1, 1e9 + 1.002}},
     1},
    {"sliver_1_to_1000",
     {{0, 0}, {1, 0}, {0, 1e-3}, {1, 1e-3}},
     {{0, 0}, {1, 0}, {0, 1e-3}, {1.001, 1e-3}},
     1},
    {"diagonal_sliver",
     {{0, 0}, {1, 1}, {-1e-3, 1e-3}, {1 - 1e-3, 1 + 1e-3}},
     {{0, 0}, {1, 1}, {-1e-3, 1e-3}, {1 - 1e-3, 1 + 1e-3}},
     1},
    {"sliver_onto_square",
     {{0, 0}, {1, 0}, {0, 1e-3}, {1, 1e-3}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     1},
    {"strong_perspective", {{0, 0}, {1, 0}, {0, 1}, {10, 10}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 1},
    {"non_convex_target",
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {{0, 0}, {1, 0}, {0, 1}, {0.2, 0.2}},
     1},
    {"coincident_source", {{0, 0}, {0, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 0},
    {"collinear_source", {{0, 0}, {1, 0}, {2, 0}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 0},
    {"collinear_target", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 0},
    {"all_collinear_far",
     {{1e9, 1e9}, {1e9 + 1, 1e9 + 1}, {1e9 + 2, 1e9 + 2}, {1e9 + 3, 1e9 + 3}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     0},
    {"collinear_tiny",
     {{0, 0}, {1e-6, 0}, {2e-6, 0}, {1e-6, 1e-6}},
     {{0, 0}, {1e-6, 0}, {0, 1e-6}, {1e-6, 1e-6}},
     0},
    {"target_points_equal", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 0},
    {"all_zero", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
    {"origin_to_infinity", {{1, 0}, {2, 0}, {1, 1}, {2, 2}}, {{1, 0}, {2, 0}, {1, 1}, {2, 1}}, 0},
    {"nan_source", {{0, 0}, {1, 0}, {0, kNaN}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 0},
    {"inf_target", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0}, {kInf, 0}, {0, 1}, {1, 1}}, 0},
    {"huge_values",
     {{0, 0}, {1e300, 0}, {0, 1e300}, {1e300, 1e300}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     1},
    {"beyond_4_5e307",
     {{1e308, 1e308}, {1.2e308, 1e308}, {1e308, 1.2e308}, {1.2e308, 1.21e308}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     1},
    {"onto_beyond_4_5e307",
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {{1e308, 1e308}, {1.2e308, 1e308}, {1e308, 1.2e308}, {1.2e308, 1.21e308}},
     1},
    {"ends_of_the_range",
     {{-1.7e308, -1.7e308}, {1.7e308, -1.7e308}, {1.6e308, 1.7e308}, {1.7e308, 1.7e308}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     1},
    {"collinear_beyond_4_5e307",
     {{1e308, 1e308}, {1.2e308, 1e308}, {1.4e308, 1e308}, {1.2e308, 1.21e308}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     0},
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class CellTable : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellTable, AcceptsValidRejectsDegenerate) {
  const CellCase& c = GetParam();
  SCalibrateResult r;
  // 42 occurs in no expected result, so a rejected cell passes the identity check below only if
  // the solve really wrote the identity.
  for (double& k : r.coefficient) k = 42;
  ASSERT_EQ(CMotorCalibrator::CalculatePerspectiveTransform(c.src, c.dst, r), c.ok);
  // Holds for both outcomes: an accepted record is scaled to c8 = 1, and a rejected one holds the
  // identity.
  EXPECT_EQ(r.coefficient[8], 1.0);
  if (c.ok) {
    // The tolerance follows the largest target coordinate, because the targets run from 1e-6 to
    // 1e308. For "micro_cell" it is 1e-9 * 1e-6 = 1e-15.
    double scale = 0;
    for (const SPosition2D& d : c.dst)
      scale = std::fmax(scale, std::fmax(std::fabs(d.x), std::fabs(d.y)));
    for (int k = 0; k < 4; ++k) {
      const SPosition2D p = map_point(r.coefficient, c.src[k]);
      EXPECT_NEAR(p.x, c.dst[k].x, 1e-9 * scale) << "corner " << k;
      EXPECT_NEAR(p.y, c.dst[k].y, 1e-9 * scale) << "corner " << k;
    }
  } else {
    const double identity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(r.coefficient[k], identity[k]) << "c" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Solver, CellTable, ::testing::ValuesIn(kCellCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Coefficients whose exact value is 0 come out as 0 (not as the residue of
// a cancellation), where the corners fix them: a source corner at the
// origin, or a source edge on an axis whose targets lie on the same axis.
struct ZeroCase {
  const char* name;
  Quad src, dst;
  // Each index follows from the corner equations. With (0, 5) to (0, 5) and (0, 6) to (0, 6), the
  // x numerator gives 5 c1 + c2 = 0 and 6 c1 + c2 = 0, hence c1 = c2 = 0. An edge on the x axis
  // gives c3 = c5 = 0 in the same way, and a corner kept at the origin gives c2 = c5 = 0.
  std::vector<int> zero;  // coefficients that are exactly 0
};

const ZeroCase kZeroCases[] = {
    {"corner_at_origin_forward",
     {{0, 0}, {1, 0}, {0, 1}, {2, 2}},
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {1, 2, 3, 5}},
    {"corner_at_origin_backward",
     {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
     {{0, 0}, {1, 0}, {0, 1}, {2, 2}},
     {1, 2, 3, 5}},
    {"corner_at_origin_distorted",
     {{0, 0}, {10.25, 0.5}, {-0.375, 9.75}, {10.125, 10.5}},
     {{0, 0}, {10, 0}, {0, 10}, {10, 10}},
     {2, 5}},
    {"edge_on_y_axis",
     {{0, 5}, {1, 5.25}, {0, 6}, {1.125, 6.25}},
     {{0, 5}, {1, 5}, {0, 6}, {1, 6}},
     {1, 2}},
    {"edge_on_x_axis",
     {{3, 0}, {4, 0}, {2.875, 1.125}, {4.25, 0.875}},
     {{30, 0}, {40, 0}, {30, 10}, {40, 10}},
     {3, 5}},
};

void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

class ZeroTable : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroTable, ExactZerosComeOutAsZero) {
  const ZeroCase& c = GetParam();
  SCalibrateResult r;
  ASSERT_EQ(CMotorCalibrator::CalculatePerspectiveTransform(c.src, c.dst, r), 1);
  for (int k : c.zero) {
    EXPECT_EQ(r.coefficient[k], 0.0) << "c" << k;
    // The equality above also holds for -0.0, so the sign bit needs its own check.
    EXPECT_FALSE(std::signbit(r.coefficient[k])) << "c" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Solver, ZeroTable, ::testing::ValuesIn(kZeroCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Solver, FailureReasonsAreTold) {
  using motorcal::detail::SolveStatus;
  const SPosition2D sq[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const SPosition2D line[4] = {{0, 0}, {1, 0}, {2, 0}, {1, 1}};
  const SPosition2D nan_quad[4] = {{0, 0}, {1, 0}, {0, kNaN}, {1, 1}};
  // No three corners of either quad are collinear, yet the map is x' = (3x - 2) / x, y' = y / x.
  // Its divisor is x, which is 0 at the origin, so c8 = 0 and no scaling can make it 1. This is
  // why the case has a status of its own, apart from degenerate_cell.
  const SPosition2D rank7_src[4] = {{1, 0}, {2, 0}, {1, 1}, {2, 2}};
  const SPosition2D rank7_dst[4] = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
  double c[9];
  EXPECT_EQ(motorcal::detail::solve_perspective(sq, sq, c), SolveStatus::ok);
  EXPECT_EQ(motorcal::detail::solve_perspective(line, sq, c), SolveStatus::degenerate_cell);
  EXPECT_EQ(motorcal::detail::solve_perspective(nan_quad, sq, c), SolveStatus::non_finite_input);
  EXPECT_EQ(motorcal::detail::solve_perspective(rank7_src, rank7_dst, c),
            SolveStatus::origin_at_infinity);
  EXPECT_STRNE(motorcal::detail::solve_status_message(SolveStatus::degenerate_cell), "");
}

// ---------------------------------------------------------------------------
// Accuracy. The reference solves the same system in 113-bit arithmetic
// (translated to the centroid and scaled by a power of two, which is exact),
// so its coefficients rounded to double are the best any record can hold.
// The library's corners must land within twice the reference's error plus
// two ulps of the coordinate magnitude.

using Quad128 = __float128;

// Sets up the eight linear equations in centred, scaled coordinates, solves them by Gauss-Jordan
// elimination, and carries the result back to the original coordinates. Returns false, leaving out
// unwritten, when no pivot is left. The points of each quad must not all coincide, since the scale
// is taken from their spread.
bool reference_solve(const SPosition2D src[4], const SPosition2D dst[4], double out[9]) {
  auto centre = [](const SPosition2D p[4], Quad128& cx, Quad128& cy, Quad128& s) {
    cx = cy = 0;
    double extent = 0;
    for (int k = 0; k < 4; ++k) {
      cx += p[k].x;
      cy += p[k].y;
    }
    cx /= 4;
    cy /= 4;
    for (int k = 0; k < 4; ++k)
      extent = std::fmax(extent, std::fmax(std::fabs(static_cast<double>(p[k].x - cx)),
                                           std::fabs(static_cast<double>(p[k].y - cy))));
    // Brings the largest distance from the centroid into [1, 2): an extent of 3 has exponent 1, so
    // s = 0.5 and the scaled extent is 1.5. Coordinates of order 1 keep the matrix entries
    // comparable, which the choice of pivot by size relies on.
    s = static_cast<Quad128>(std::ldexp(1.0, -std::ilogb(extent)));
  };
  Quad128 scx, scy, ss, dcx, dcy, ds;
  centre(src, scx, scy, ss);
  centre(dst, dcx, dcy, ds);
  // Two rows per corner, from multiplying the mapping by its divisor: x c0 + y c1 + c2 - x u c6 -
  // y u c7 = u in row k, and the same with c3 to c5 and v in row k + 4. Column 8 is the right-hand
  // side.
  Quad128 a[8][9] = {};
  for (int k = 0; k < 4; ++k) {
    const Quad128 x = (src[k].x - scx) * ss, y = (src[k].y - scy) * ss;
    const Quad128 u = (dst[k].x - dcx) * ds, v = (dst[k].y - dcy) * ds;
    Quad128* r = a[k];
    r[0] = x, r[1] = y, r[2] = 1, r[6] = -(x * u), r[7] = -(y * u), r[8] = u;
    r = a[k + 4];
    r[3] = x, r[4] = y, r[5] = 1, r[6] = -(x * v), r[7] = -(y * v), r[8] = v;
  }
  for (int col = 0; col < 8; ++col) {
    // Partial pivoting: the largest remaining entry of the column moves to the diagonal. Without
    // it a zero or tiny diagonal entry would break the division or magnify rounding.
    int p = col;
    for (int r = col + 1; r < 8; ++r)
      if ((a[r][col] < 0 ? -a[r][col] : a[r][col]) > (a[p][col] < 0 ? -a[p][col] : a[p][col]))
        p = r;
    if (a[p][col] == 0) return false;
    for (int c = 0; c < 9; ++c) std::swap(a[col][c], a[p][c]);
    // Rows above the pivot are cleared as well as those below, so the matrix ends up diagonal and
    // each unknown is one division, with no back substitution.
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      // Computed before the inner loop, whose first step overwrites a[r][col]. That loop can start
      // at col because the pivot row is already 0 to the left of it.
      const Quad128 f = a[r][col] / a[col][col];
      for (int c = col; c < 9; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Quad128 n[9];
  for (int k = 0; k < 8; ++k) n[k] = a[k][8] / a[k][k];
  n[8] = 1;
  // H = Td^-1 * N * Ts, then scaled so that H[8] = 1.
  Quad128 m[9];
  // Multiplies by the source normalisation x -> (x - scx) * ss. The first two columns only take
  // the factor ss, and the third collects the shift, so that the centroid (scx, scy) still yields
  // n[3 * i + 2].
  for (int i = 0; i < 3; ++i) {
    m[3 * i + 0] = n[3 * i + 0] * ss;
    m[3 * i + 1] = n[3 * i + 1] * ss;
    m[3 * i + 2] = n[3 * i + 2] - n[3 * i + 0] * ss * scx - n[3 * i + 1] * ss * scy;
  }
  Quad128 h[9];
  // Undoes the target normalisation, u / ds + dcx. The shift applies to the quotient, so on the
  // numerators it becomes dcx or dcy times the divisor row.
  for (int c = 0; c < 3; ++c) {
    h[c] = m[c] / ds + dcx * m[6 + c];
    h[3 + c] = m[3 + c] / ds + dcy * m[6 + c];
    h[6 + c] = m[6 + c];
  }
  // The shift of the origin has moved h[8] away from 1. Dividing while still in 113 bits leaves
  // just one rounding to double for each coefficient.
  for (int k = 0; k < 9; ++k) out[k] = static_cast<double>(h[k] / h[8]);
  return true;
}

// Largest coordinate error over the four corners. The mapping is evaluated in double for both the
// reference and the solver, so the rounding of the evaluation itself counts in both figures.
double corner_error(const double* c, const SPosition2D src[4], const SPosition2D dst[4]) {
  double err = 0;
  for (int k = 0; k < 4; ++k) {
    const SPosition2D p = map_point(c, src[k]);
    err = std::fmax(err, std::fmax(std::fabs(p.x - dst[k].x), std::fabs(p.y - dst[k].y)));
  }
  return err;
}

struct ScaleCase {
  const char* name;
  double pitch;    // cell size, grid units
  // Sets how much larger the coordinates are than the cell: "mega_far" has 1e6 * 1000 = 1e9 as
  // coordinates for a cell 1e6 wide, which costs about three decimal digits of the cell's own
  // detail.
  double offset;   // grid origin, in pitches from the coordinate origin
  double perturb;  // random corner displacement, in pitches
};

const ScaleCase kScaleCases[] = {
    {"micro_near", 1e-6, 0, 0.01},     {"micro_far", 1e-6, 1000, 0.01},
    {"unit_near", 1, 0, 0.01},         {"unit_far", 1, 1000, 0.01},
    {"micrometre_grid", 1e4, 3, 5e-4}, {"big_pitch", 3e4, 10, 2e-4},
    {"mega_far", 1e6, 1000, 0.01},     {"giga_near", 1e9, 0, 0.01},
    {"giga_far", 1e9, 1000, 0.01},     {"strong_near", 1, 0, 0.2},
    {"strong_far", 1e3, 1000, 0.2},    {"strong_giga", 1e9, 100, 0.2},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaleTable : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleTable, CornersWithinTwiceTheBestDoubleRecord) {
  const ScaleCase& c = GetParam();
  const unsigned seed = 20261222;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  SCOPED_TRACE("seed " + std::to_string(seed));
  double worst_ratio = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // A cell of a smoothly distorted grid, then its corners shaken.
    const double i0 = c.offset + trial % 17, j0 = c.offset + trial % 13;
    SPosition2D design[4], motor[4];
    for (int k = 0; k < 4; ++k) {
      // Integer division and remainder number the corners row by row: k = 0, 1, 2, 3 gives (row,
      // column) = (0, 0), (0, 1), (1, 0), (1, 1).
      const double i = i0 + (k / 2), j = j0 + (k % 2);
      design[k] = {j * c.pitch, i * c.pitch};
      const double bow = 1e-3 * std::sin(0.3 * i) * std::cos(0.2 * j);
      // The braces fix the order of the random draws, x before y, so a seed gives the same cells
      // with every compiler.
      motor[k] = {(j * (1 + 2e-5) + 1e-5 * i + bow + c.perturb * unit(rng)) * c.pitch,
                  (i * (1 - 1e-5) - bow + c.perturb * unit(rng)) * c.pitch};
    }
    for (int dir = 0; dir < 2; ++dir) {
      const SPosition2D* src = dir == 0 ? motor : design;
      const SPosition2D* dst = dir == 0 ? design : motor;
      double best[9], ours[9];
      ASSERT_TRUE(reference_solve(src, dst, best));
      ASSERT_EQ(motorcal::detail::solve_perspective(src, dst, ours),
                motorcal::detail::SolveStatus::ok);
      // The corner check reads all nine coefficients, and the eight that were solved for are
      // relative to c8 = 1.
      ours[8] = 1;
      double magnitude = 0;
      for (int k = 0; k < 4; ++k)
        magnitude = std::fmax(magnitude, std::fmax(std::fabs(dst[k].x), std::fabs(dst[k].y)));
      // Spacing of doubles at the largest target coordinate: for 1e9 it is 2^-23, about 1.2e-7.
      const double ulp = std::nextafter(magnitude, kInf) - magnitude;
      const double e_best = corner_error(best, src, dst);
      const double e_ours = corner_error(ours, src, dst);
      // The added two ulps matter where the reference happens to hit the corners exactly: with
      // e_best = 0 a purely relative bound would demand a perfect result.
      EXPECT_LE(e_ours, 2 * e_best + 2 * ulp) << "trial " << trial << " dir " << dir << ": "
                                              << e_ours / ulp << " ulps vs best " << e_best / ulp;
      worst_ratio = std::fmax(worst_ratio, e_ours / ulp);
    }
  }
  std::printf("[ %s ] worst corner error %.1f ulps\n", c.name, worst_ratio);
}

INSTANTIATE_TEST_SUITE_P(Solver, ScaleTable, ::testing::ValuesIn(kScaleCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The FMA build and the portable build must agree to the bit, so that a
// calibration does not depend on the processor it was computed on; so must
// the two-direction solve that the cell computation uses.
TEST(Solver, FmaPortableAndPairSolvesAgree) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double scales[] = {1e-6, 1, 1e4, 1e9};
  for (double pitch : scales) {
    for (int trial = 0; trial < 200; ++trial) {
      SPosition2D src[4], dst[4];
      for (int k = 0; k < 4; ++k) {
        // The source lies some 500 pitches off the origin and the target next to it, so the two
        // directions put different loads on the arithmetic. Displacements of at most 0.1 pitch
        // cannot fold the cell.
        src[k] = {(k % 2 + 500 + 0.1 * unit(rng)) * pitch, (k / 2 - 300 + 0.1 * unit(rng)) * pitch};
        dst[k] = {(k % 2 + 0.05 * unit(rng)) * pitch, (k / 2 + 0.05 * unit(rng)) * pitch};
      }
      double a[9] = {}, b[9] = {}, back[9] = {};
      const auto status = motorcal::detail::solve_perspective(src, dst, a, true);
      ASSERT_EQ(motorcal::detail::solve_perspective(src, dst, b, false), status);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(a[k], b[k]) << "pitch " << pitch << " c" << k;
      // The swapped call is the yardstick for the backward half of the pair solve below, which
      // must return the same coefficients from a single call.
      ASSERT_EQ(motorcal::detail::solve_perspective(dst, src, back, true), status);
      // The two-direction solve of a cell gives both results to the bit.
      for (bool fma : {true, false}) {
        double fwd[9] = {}, bwd[9] = {};
        motorcal::detail::SolveStatus both[2];
        motorcal::detail::solve_perspective_pair(src, dst, fwd, bwd, both, fma);
        EXPECT_EQ(both[0], status);
        EXPECT_EQ(both[1], status);
        for (int k = 0; k < 8; ++k) {
          EXPECT_EQ(fwd[k], a[k]) << "pitch " << pitch << " c" << k;
          EXPECT_EQ(bwd[k], back[k]) << "pitch " << pitch << " c" << k;
        }
      }
    }
  }
}

}  // namespace

namespace {

// The batch solve (four cells at a time in vector lanes in the FMA build)
// against the one-cell solve of the portable build, on cells of every scale
// from 2^-30 to 2^30 (and a few from 2^-1075 to 2^1024), up to 2^23 pitches
// off the origin, with corners moved by up to 0.45 pitches (so some cells
// fold or come near degenerate), and a few coincident, collinear,
// non-finite and origin-at-infinity cells:
// coefficients and failure decisions identical on every cell; cells whose
// corners moved by at most an eighth of a pitch keep every corner within
// what evaluating the record in double allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRandomCells = 100'000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test sits in an #if of its own because a preprocessor without that macro could
// not parse its call in the same condition as defined().
constexpr int kRandomCells = 100'000;
#else
constexpr int kRandomCells = 1'000'000;
#endif
#else
constexpr int kRandomCells = 1'000'000;
#endif

// |x' - X| <= 8u (|c0 x| + |c1 y| + |c2| + S (|c6 x| + |c7 y| + |c8|)) / |w|,
// S the largest target coordinate: each coefficient within a unit roundoff.
bool corners_within_bound(const double c[9], const SPosition2D src[4], const SPosition2D dst[4]) {
  // Half of epsilon, 2^-53: the largest relative error of one rounding to nearest.
  constexpr double kU = std::numeric_limits<double>::epsilon() / 2;
  double scale = 0;
  for (int k = 0; k < 4; ++k)
    scale = std::fmax(scale, std::fmax(std::fabs(dst[k].x), std::fabs(dst[k].y)));
  for (int k = 0; k < 4; ++k) {
    const double x = src[k].x, y = src[k].y;
    const double w = (c[6] * x + c[7] * y) + c[8];
    // Sums of magnitudes, not the magnitude of the sum, because cancellation enlarges the relative
    // error: terms of 1000 and -999 leave w = 1, but their rounding errors are those of 1999.
    const double den = std::fabs(c[6] * x) + std::fabs(c[7] * y) + std::fabs(c[8]);
    for (int row = 0; row < 2; ++row) {
      const double* n = c + 3 * row;
      const double image = ((n[0] * x + n[1] * y) + n[2]) / w;
      const double terms = std::fabs(n[0] * x) + std::fabs(n[1] * y) + std::fabs(n[2]);
      const double target = row == 0 ? dst[k].x : dst[k].y;
      // Written as a negated <= so that a NaN image, for which every comparison is false, counts
      // as out of bounds.
      if (!(std::fabs(image - target) <= 8 * kU * (terms + scale * den) / std::fabs(w)))
        return false;
    }
  }
  return true;
}

TEST(Solver, BatchSolveMatchesOneCellSolveOnRandomCells) {
  using motorcal::detail::PairSolve;
  using motorcal::detail::SolveStatus;
  const unsigned seed = 20261223;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  constexpr int kChunk = 4096;
  std::vector<PairSolve> cells(kChunk);
  // Eighteen doubles per cell, nine for each direction. The vector is never resized, so the
  // pointers stored in the cells stay valid from chunk to chunk.
  std::vector<double> batch(kChunk * 18), single(18);
  std::vector<bool> gentle(kChunk);
  long same = 0, bound_checked = 0, failed = 0;
  for (int done = 0; done < kRandomCells; done += kChunk) {
    const int count = std::min(kChunk, kRandomCells - done);
    for (int i = 0; i < count; ++i) {
      PairSolve& cell = cells[i];
      // One cell in 64 at the ends of the double range, where the
      // normalisation takes its remedies (subnormal or overflowing spreads).
      const bool extreme = rng() % 64 == 0;
      // The remainder is cast to int before the subtraction, since rng() is unsigned and a
      // negative result would wrap. The ranges are -1075 to 1024 for extreme cells and -30 to 30
      // otherwise; at the top end ldexp overflows to infinity, so some of these cells are
      // non-finite.
      const int e =
          extreme ? static_cast<int>(rng() % 2100) - 1075 : static_cast<int>(rng() % 61) - 30;
      const double ox = std::ldexp(unit(rng), static_cast<int>(rng() % 24));
      const double oy = std::ldexp(unit(rng), static_cast<int>(rng() % 24));
      const double shake = std::ldexp(0.45, -static_cast<int>(rng() % 12));
      // The shake is 0.45 halved 0 to 11 times, so 0.45 and 0.225 are excluded and 0.1125 is the
      // first to qualify for the accuracy check.
      gentle[i] = shake <= 0.125 && !extreme;
      for (int k = 0; k < 4; ++k) {
        const double j = ox + k % 2, r = oy + k / 2;
        cell.b[k] = {std::ldexp(j, e), std::ldexp(r, e)};
        // The displacement is added before the scaling by 2^e, so the shape of a cell does not
        // depend on its scale except where the result overflows or becomes subnormal.
        cell.a[k] = {std::ldexp(j + shake * unit(rng), e), std::ldexp(r + shake * unit(rng), e)};
      }
      // In a full chunk each case comes up five times. As 997 leaves remainder 1 on division by 4,
      // successive occurrences fall on different indexes modulo four: 1, 998, 1995 and 2992 cover
      // all of them.
      switch (i % 997) {  // a few cells that must fail
        case 1:
          cell.a[2] = cell.a[1];
          break;
        case 2:
          // Mirrors corner 0 through corner 1, for example (0, 0) and (1, 0) give (2, 0). Both
          // corners have the same y, and 2y - y is exact for finite values, so the three points
          // are collinear without rounding.
          cell.b[3] = {2 * cell.b[1].x - cell.b[0].x, 2 * cell.b[1].y - cell.b[0].y};
          break;
        case 3:
          cell.a[0].y = kNaN;
          break;
        case 4:
          cell.b[1].x = kInf;
          break;
        case 5:
          // Only a to b sends the origin to infinity. The inverse, x = 2 / (3 - x'), y = 2y' / (3
          // - x'), has a divisor of 3 at the origin, which is why the status is kept per
          // direction.
          std::copy(std::begin(kOriginToInfinity[0]), std::end(kOriginToInfinity[0]), cell.a);
          std::copy(std::begin(kOriginToInfinity[1]), std::end(kOriginToInfinity[1]), cell.b);
          break;
        default:
          break;
      }
      cell.a_to_b = &batch[i * 18];
      cell.b_to_a = &batch[i * 18 + 9];
    }
    motorcal::detail::solve_perspective_pairs(cells.data(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const PairSolve& cell = cells[i];
      SolveStatus status[2];
      motorcal::detail::solve_perspective_pair(cell.a, cell.b, &single[0], &single[9], status,
                                               false);
      // Asserted before the coefficients are compared, so a differing decision ends the test at
      // the first such cell.
      ASSERT_EQ(cell.status[0], status[0]) << "cell " << done + i;
      ASSERT_EQ(cell.status[1], status[1]) << "cell " << done + i;
      // A byte comparison also tells 0.0 from -0.0. It runs for failing cells too, so what a
      // rejected solve writes must agree as well. The ninth slot is left out.
      const bool identical = std::memcmp(&single[0], cell.a_to_b, 8 * sizeof(double)) == 0 &&
                             std::memcmp(&single[9], cell.b_to_a, 8 * sizeof(double)) == 0;
      EXPECT_TRUE(identical) << "cell " << done + i;
      same += identical;
      failed += status[0] != SolveStatus::ok;
      // Both directions must have succeeded, because the bound is checked on the forward and on
      // the backward record.
      if (gentle[i] && status[0] == SolveStatus::ok && status[1] == SolveStatus::ok) {
        double fwd[9], bwd[9];
        std::copy(cell.a_to_b, cell.a_to_b + 8, fwd);
        std::copy(cell.b_to_a, cell.b_to_a + 8, bwd);
        fwd[8] = bwd[8] = 1;
        EXPECT_TRUE(corners_within_bound(fwd, cell.a, cell.b)) << "cell " << done + i;
        EXPECT_TRUE(corners_within_bound(bwd, cell.b, cell.a)) << "cell " << done + i;
        ++bound_checked;
      }
    }
  }
  std::printf(
      "[ batch ] %ld of %d cells identical, %ld failing alike, %ld checked against the "
      "bound\n",
      same, kRandomCells, failed, bound_checked);
}

// Every cell of the tables above, in one batch (so each shares the vector
// lanes with others), both ways round: the one-cell solve's bits, zero signs
// included, and its decisions.
TEST(Solver, BatchSolveMatchesOneCellSolveOnTableCells) {
  using motorcal::detail::PairSolve;
  // Points into the static tables, which outlive the test. The loops below bind by reference for
  // that reason; a copy of the case would leave dangling pointers.
  std::vector<std::pair<const Quad*, const Quad*>> quads;
  for (const ExactCase& c : kExactCases) quads.emplace_back(&c.src, &c.dst);
  for (const CellCase& c : kCellCases) quads.emplace_back(&c.src, &c.dst);
  for (const ZeroCase& c : kZeroCases) quads.emplace_back(&c.src, &c.dst);
  std::vector<PairSolve> cells;
  for (const auto& [a, b] : quads)
    for (int swap = 0; swap < 2; ++swap) {
      PairSolve cell{};
      // Every quad in the three tables has four points, the size of the cell's arrays. The second
      // pass exchanges source and target, so cases that were written for one direction are solved
      // in the other as well.
      std::copy(a->begin(), a->end(), swap ? cell.b : cell.a);
      std::copy(b->begin(), b->end(), swap ? cell.a : cell.b);
      cells.push_back(cell);
    }
  std::vector<double> out(cells.size() * 18);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    // Set only now that the number of cells is final, since out is sized from it. The 33 table
    // cases give 66 cells, which is not a multiple of four, so the batch also has to deal with a
    // remainder of two.
    cells[k].a_to_b = &out[k * 18];
    cells[k].b_to_a = &out[k * 18 + 9];
  }
  motorcal::detail::solve_perspective_pairs(cells.data(), cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    double fwd[9], bwd[9];
    motorcal::detail::SolveStatus status[2];
    motorcal::detail::solve_perspective_pair(cells[k].a, cells[k].b, fwd, bwd, status, false);
    EXPECT_EQ(cells[k].status[0], status[0]) << "cell " << k;
    EXPECT_EQ(cells[k].status[1], status[1]) << "cell " << k;
    // Rejected cells are compared too, so both solvers must leave the same eight values behind on
    // failure.
    EXPECT_EQ(std::memcmp(fwd, cells[k].a_to_b, 8 * sizeof(double)), 0) << "cell " << k;
    EXPECT_EQ(std::memcmp(bwd, cells[k].b_to_a, 8 * sizeof(double)), 0) << "cell " << k;
  }
}

}  // namespace
