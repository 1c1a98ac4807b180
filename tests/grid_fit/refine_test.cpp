// Refinement judged against the truth of synthetic plates: the fitted grid
// sampled K times denser through the smooth model, calibrated, and
// corrected at random points between the nodes (seeds fixed).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "synthetic_plate.h"

namespace {

using motorcal::test::make_plate;
using motorcal::test::measure;
using motorcal::test::Plate;
using motorcal::test::Points;
using motorcal::test::Stage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SGridFitResult fit(const Plate& plate, const Points& motor, SGridFitOptions options) {
  SGridFitResult result;
  EXPECT_EQ(FitGrid(plate.design, plate.rows, plate.columns, {motor}, options, result), 1)
      << GridFitErrorText(result.error);
  return result;
}

// A calibrator of a rows x columns grid of any design points.
void calibrate(CMotorCalibrator& cal, const Points& design, const Points& motor, int rows,
               int columns) {
  cal.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows), 0.0),
                        std::vector<double>(static_cast<std::size_t>(columns), 0.0));
  cal.SetDesignPosition(design);
  cal.SetMotorPosition(motor);
  EXPECT_EQ(cal.CalculateCoefficient(), 0);
}

// Random design points inside the plate, away from its border by 1 % of a
// pitch (seed fixed).
Points random_points(const Plate& plate, int count) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(0.01, plate.columns - 1.01);
  std::uniform_real_distribution<double> v(0.01, plate.rows - 1.01);
  Points points;
  for (int k = 0; k < count; ++k) points.push_back({u(rng) * plate.pitch, v(rng) * plate.pitch});
  return points;
}

// RMS of the forward correction's error against the stage: each point
// taken to where the stage puts it, corrected, compared with the point.
double forward_rms(const Stage& stage, const Points& points, const Points& design,
                   const Points& motor, int rows, int columns) {
  CMotorCalibrator cal;
  calibrate(cal, design, motor, rows, columns);
  double sum = 0.0;
  for (const SPosition2D& d : points) {
    const SPosition2D m = stage.motor(d);
    double x = m.x, y = m.y;
    EXPECT_EQ(cal.FCalibratePosition(x, y), 1);
    sum += (x - d.x) * (x - d.x) + (y - d.y) * (y - d.y);
  }
  return std::sqrt(sum / static_cast<double>(points.size()));
}

// ---------------------------------------------------------------------------
// A surface the spline holds exactly: along an axis of four nodes or more
// any quadratic plus a multiple of the quintic q(u) = u^5 / 60 - L u^4 / 24
// (u from the first node, L the axis' length), whose third derivative
// u (u - L) / 2 vanishes at both ends; along three nodes a quadratic, along
// two a line. Where neighbouring steps differ more than fourfold the
// spline is the not-a-knot cubic, which holds cubics. Products of these
// across the axes: the refined grid is then the truth at every refined
// point, to rounding.

enum class Spacing { even, uneven, far_apart };  // of the columns (knots from the design)

struct ExactCase {
  const char* name;
  int rows, columns, k;
  Spacing spacing;
};

const ExactCase kExactCases[] = {
    {"square_k3", 7, 9, 3, Spacing::even},
    {"uneven_columns_k4", 6, 8, 4, Spacing::uneven},
    {"columns_steps_fivefold_k3", 5, 9, 3, Spacing::far_apart},
    {"four_by_five_k3", 4, 5, 3, Spacing::even},
    {"three_by_three_k5", 3, 3, 5, Spacing::even},
    {"two_rows_k2", 2, 6, 2, Spacing::even},
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactSurface : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactSurface, RefinedGridIsTheTruthAtEveryPoint) {
  const ExactCase& c = GetParam();
  std::vector<double> xs, ys;
  for (int j = 0; j < c.columns; ++j)
    xs.push_back(c.spacing == Spacing::uneven      ? 1000.0 * j + 150.0 * j * j
                 : c.spacing == Spacing::far_apart ? 3000.0 * j - 2000.0 * (j % 2)
                                                   : 1000.0 * j);
  for (int i = 0; i < c.rows; ++i) ys.push_back(800.0 * i);
  // The functions held along an axis of n nodes spanning [0, length], in
  // units of 1e4 (a plate of a few mm): 1, u, u^2 and q(u) (u^3 for the
  // cubic), as many as n allows.
  const auto basis = [](int n, double length, bool cubic) {
    return [n, length, cubic](double x, double out[4]) {
      const double u = x / 1e4, l = length / 1e4;
      out[0] = 1.0;
      out[1] = n >= 2 ? u : 0.0;
      out[2] = n >= 3 ? u * u : 0.0;
      out[3] = n < 4   ? 0.0
               : cubic ? u * u * u
                       : 40.0 * (std::pow(u, 5) / 60.0 - l * std::pow(u, 4) / 24.0);
    };
  };
  const auto along_x = basis(c.columns, xs.back(), c.spacing == Spacing::far_apart);
  const auto along_y = basis(c.rows, ys.back(), false);
  // In um over a plate of a few mm: deviations of a few um.
  const auto truth = [&](double x, double y) {
    double gu[4], gv[4];
    along_x(x, gu);
    along_y(y, gv);
    double px = 0.0, py = 0.0;
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) {
        px += (0.5 + a - 0.3 * b) * gu[a] * gv[b];
        py += (0.2 * a * b - 0.7 + b) * gu[a] * gv[b];
      }
    return SPosition2D{1.00002 * x + 3e-5 * y + px, y - 1e-5 * x + py};
  };
  Points design, motor;
  for (const double y : ys)
    for (const double x : xs) {
      design.push_back({x, y});
      motor.push_back(truth(x, y));
    }
  SGridFitOptions options;
  options.smoothing = 0.0;  // the marks as measured: the spline's own exactness
  options.outlierSigma = std::numeric_limits<double>::infinity();
  options.refine = c.k;
  SGridFitResult r;
  ASSERT_EQ(FitGrid(design, c.rows, c.columns, {motor}, options, r), 1)
      << GridFitErrorText(r.error);
  ASSERT_EQ(r.refinedRows, (c.rows - 1) * c.k + 1);
  ASSERT_EQ(r.refinedColumns, (c.columns - 1) * c.k + 1);
  ASSERT_EQ(r.refinedDesign.size(), static_cast<std::size_t>(r.refinedRows) * r.refinedColumns);
  ASSERT_EQ(r.refinedFitted.size(), r.refinedDesign.size());
  for (int i = 0; i < r.refinedRows; ++i)
    for (int j = 0; j < r.refinedColumns; ++j) {
      const auto k = static_cast<std::size_t>(i) * r.refinedColumns + j;
      const SPosition2D& d = r.refinedDesign[k];
      // The design lattice refined evenly in each cell, rows and columns
      // straight, bit for bit.
      const int cj = std::min(j / c.k, c.columns - 2), ci = std::min(i / c.k, c.rows - 2);
      const double a = static_cast<double>(j - cj * c.k) / c.k;
      const double b = static_cast<double>(i - ci * c.k) / c.k;
      EXPECT_NEAR(d.x, xs[cj] + a * (xs[cj + 1] - xs[cj]), 1e-9) << i << " " << j;
      EXPECT_NEAR(d.y, ys[ci] + b * (ys[ci + 1] - ys[ci]), 1e-9) << i << " " << j;
      EXPECT_EQ(d.x, r.refinedDesign[static_cast<std::size_t>(j)].x);
      EXPECT_EQ(d.y, r.refinedDesign[static_cast<std::size_t>(i) * r.refinedColumns].y);
      const SPosition2D t = truth(d.x, d.y);
      EXPECT_NEAR(r.refinedFitted[k].x, t.x, 1e-9) << i << " " << j;
      EXPECT_NEAR(r.refinedFitted[k].y, t.y, 1e-9) << i << " " << j;
      if (i % c.k == 0 && j % c.k == 0) {
        // Nodes keep the fitted values and the design exactly.
        const auto n = static_cast<std::size_t>(i / c.k) * c.columns + j / c.k;
        EXPECT_EQ(r.refinedFitted[k].x, r.fitted[n].x);
        EXPECT_EQ(r.refinedFitted[k].y, r.fitted[n].y);
        EXPECT_EQ(d.x, design[n].x);
        EXPECT_EQ(d.y, design[n].y);
      }
    }
  // The cells of the refined grid stray from such a model only by their
  // projective interpolation: less, the finer.
  double rms1 = 0, max1 = 0, rms4 = 0, max4 = 0;
  EXPECT_EQ(FitGridBetweenNodes(design, r, 1, rms1, max1), 1);
  EXPECT_EQ(FitGridBetweenNodes(design, r, 4, rms4, max4), 1);
  EXPECT_LE(rms1, max1);
  if (c.rows + c.columns > 4) {
    EXPECT_LT(rms4, rms1 / 8.0) << rms1 << " " << rms4;
  }
}

INSTANTIATE_TEST_SUITE_P(Refine, ExactSurface, ::testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Noise-free plates: the lead-screw errors of 3 to 5 pitches' period and a
// bowed plate, --refine 4 against the unrefined calibration, judged by the
// forward correction at random points against the stage.

struct TruthCase {
  const char* name;
  double periodic_um;
  double period_pitches;
  double bow_um;
  double ratio;  // refined RMS / unrefined RMS at most
};

const TruthCase kTruthCases[] = {
    {"lead_screw_3_pitches", 0.5, 3.0, 3.0, 0.4},
    {"lead_screw_4_pitches", 0.5, 4.0, 3.0, 0.4},
    {"lead_screw_5_pitches", 0.5, 5.0, 3.0, 0.4},
    {"bowed", 0.0, 4.0, 3.0, 0.2},
};

void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name; }

class NoiseFreePlate : public ::testing::TestWithParam<TruthCase> {};

TEST_P(NoiseFreePlate, RefinementFollowsTheStageBetweenTheNodes) {
  const TruthCase& c = GetParam();
  Stage stage;
  stage.periodic_um = c.periodic_um;
  stage.period = c.period_pitches * 10000.0;
  stage.bow_um = c.bow_um;
  const Plate plate = make_plate(stage, 25, 31, 10000.0);
  SGridFitOptions options;
  options.refine = 4;
  const SGridFitResult r = fit(plate, plate.truth, options);
  const Points points = random_points(plate, 4000);
  const double unrefined =
      forward_rms(stage, points, plate.design, r.fitted, plate.rows, plate.columns);
  const double refined =
      forward_rms(stage, points, r.refinedDesign, r.refinedFitted, r.refinedRows, r.refinedColumns);
  EXPECT_LE(refined, c.ratio * unrefined) << "refined " << refined << ", unrefined " << unrefined;

  // The report's figure: the unrefined cells against the model, within
  // 30 % of the gap between the unrefined and the --refine 8 calibration.
  SGridFitOptions eight = options;
  eight.refine = 8;
  const SGridFitResult r8 = fit(plate, plate.truth, eight);
  CMotorCalibrator coarse, fine;
  calibrate(coarse, plate.design, r.fitted, plate.rows, plate.columns);
  calibrate(fine, r8.refinedDesign, r8.refinedFitted, r8.refinedRows, r8.refinedColumns);
  double sum = 0.0;
  for (const SPosition2D& d : points) {
    double x0 = d.x, y0 = d.y, x1 = d.x, y1 = d.y;
    ASSERT_EQ(coarse.BCalibratePosition(x0, y0), 1);
    ASSERT_EQ(fine.BCalibratePosition(x1, y1), 1);
    sum += (x0 - x1) * (x0 - x1) + (y0 - y1) * (y0 - y1);
  }
  const double gap = std::sqrt(sum / static_cast<double>(points.size()));
  double rms = 0.0, max = 0.0;
  ASSERT_EQ(FitGridBetweenNodes(plate.design, r, 1, rms, max), 1);
  EXPECT_NEAR(rms, gap, 0.3 * gap) << "between nodes " << rms << ", measured gap " << gap;
  EXPECT_GE(max, rms);
}

INSTANTIATE_TEST_SUITE_P(Refine, NoiseFreePlate, ::testing::ValuesIn(kTruthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Holes, mounting and limits.

TEST(Refine, MissingMarksFilledOrTheirCellsLeftOut) {
  Stage stage;
  stage.periodic_um = 0.5;
  const Plate plate = make_plate(stage, 9, 11, 10000.0);
  std::mt19937_64 rng(5);
  Points motor = measure(plate, 0.2, rng);
  motor[3 * 11 + 4] = {kNaN, kNaN};  // inside
  motor[0] = {kNaN, kNaN};           // a corner
  motor[8 * 11 + 6] = {kNaN, kNaN};  // the last row
  SGridFitOptions options;
  options.refine = 3;
  const SGridFitResult filled = fit(plate, motor, options);
  for (const SPosition2D& p : filled.refinedFitted) ASSERT_TRUE(std::isfinite(p.x + p.y));

  options.fill = false;
  const SGridFitResult holes = fit(plate, motor, options);
  const int k = 3;
  const auto touches = [&](int i, int j) {  // refined point (i, j) inside a cell of a hole
    for (const auto& [a, b] : {std::pair{3, 4}, std::pair{0, 0}, std::pair{8, 6}})
      if (std::abs(i - a * k) < k && std::abs(j - b * k) < k) return true;
    return false;
  };
  for (int i = 0; i < holes.refinedRows; ++i)
    for (int j = 0; j < holes.refinedColumns; ++j) {
      const auto n = static_cast<std::size_t>(i) * holes.refinedColumns + j;
      EXPECT_EQ(std::isnan(holes.refinedFitted[n].x), touches(i, j)) << i << " " << j;
      if (!touches(i, j)) {
        // Elsewhere the same model as with fill.
        EXPECT_EQ(holes.refinedFitted[n].x, filled.refinedFitted[n].x);
        EXPECT_EQ(holes.refinedFitted[n].y, filled.refinedFitted[n].y);
      }
    }
  // The cells that fail are exactly those of the holes.
  CMotorCalibrator cal;
  cal.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(holes.refinedRows), 0.0),
                        std::vector<double>(static_cast<std::size_t>(holes.refinedColumns), 0.0));
  cal.SetDesignPosition(holes.refinedDesign);
  cal.SetMotorPosition(holes.refinedFitted);
  // Four cells of the inner hole, one of the corner, two of the last row,
  // each K^2 refined cells.
  EXPECT_EQ(cal.CalculateCoefficient(), (4 + 1 + 2) * k * k);
  double rms = 0.0, max = 0.0;
  EXPECT_EQ(FitGridBetweenNodes(plate.design, holes, 1, rms, max), 0);
  EXPECT_TRUE(std::isnan(rms) && std::isnan(max));
  EXPECT_EQ(FitGridBetweenNodes(plate.design, filled, 1, rms, max), 1);
}

TEST(Refine, RemoveMountingRefinesThePlateLatticeThenMovesIt) {
  Stage stage;
  stage.rotation_urad = 150.0;
  stage.offset = {120.0, -80.0};
  stage.periodic_um = 0.5;
  const Plate plate = make_plate(stage, 7, 9, 10000.0);
  SGridFitOptions options;
  options.removeMounting = true;
  options.refine = 4;
  const SGridFitResult r = fit(plate, plate.truth, options);
  ASSERT_EQ(r.refinedMovedDesign.size(), r.refinedDesign.size());
  for (int i = 0; i < r.refinedRows; ++i)
    for (int j = 0; j < r.refinedColumns; ++j) {
      const auto n = static_cast<std::size_t>(i) * r.refinedColumns + j;
      if (i % 4 == 0 && j % 4 == 0) {
        const auto node = static_cast<std::size_t>(i / 4) * plate.columns + j / 4;
        EXPECT_EQ(r.refinedMovedDesign[n].x, r.movedDesign[node].x);
        EXPECT_EQ(r.refinedMovedDesign[n].y, r.movedDesign[node].y);
      }
      // A rigid motion of the refined lattice: distances from the first
      // point kept.
      const SPosition2D& d = r.refinedDesign[n];
      const SPosition2D& m = r.refinedMovedDesign[n];
      EXPECT_NEAR(std::hypot(d.x - r.refinedDesign[0].x, d.y - r.refinedDesign[0].y),
                  std::hypot(m.x - r.refinedMovedDesign[0].x, m.y - r.refinedMovedDesign[0].y),
                  1e-9);
    }
  // Calibrated against the moved lattice, the refined grid takes the
  // plate's placement for no error of the stage: the stage with mounting
  // zero, at random points of the moved plate.
  Stage unmounted = stage;
  unmounted.rotation_urad = 0.0;
  unmounted.offset = {0.0, 0.0};
  CMotorCalibrator refined, unrefined;
  calibrate(refined, r.refinedMovedDesign, r.refinedFitted, r.refinedRows, r.refinedColumns);
  calibrate(unrefined, r.movedDesign, r.fitted, plate.rows, plate.columns);
  const Points points = random_points(plate, 2000);
  double refined_sum = 0.0, unrefined_sum = 0.0;
  for (const SPosition2D& p : points) {
    // p on the plate, moved as the lattice was: the moved lattice's
    // bilinear image of p's place in its cell.
    const double u = p.x / plate.pitch, v = p.y / plate.pitch;
    const int j = static_cast<int>(u), i = static_cast<int>(v);
    const auto at = [&](int a, int b) {
      return r.movedDesign[static_cast<std::size_t>(a) * plate.columns + b];
    };
    const double fu = u - j, fv = v - i;
    const SPosition2D d{(1 - fv) * ((1 - fu) * at(i, j).x + fu * at(i, j + 1).x) +
                            fv * ((1 - fu) * at(i + 1, j).x + fu * at(i + 1, j + 1).x),
                        (1 - fv) * ((1 - fu) * at(i, j).y + fu * at(i, j + 1).y) +
                            fv * ((1 - fu) * at(i + 1, j).y + fu * at(i + 1, j + 1).y)};
    const SPosition2D truth = stage.motor(p);
    double x0 = d.x, y0 = d.y, x1 = d.x, y1 = d.y;
    ASSERT_EQ(refined.BCalibratePosition(x0, y0), 1);
    ASSERT_EQ(unrefined.BCalibratePosition(x1, y1), 1);
    refined_sum += (x0 - truth.x) * (x0 - truth.x) + (y0 - truth.y) * (y0 - truth.y);
    unrefined_sum += (x1 - truth.x) * (x1 - truth.x) + (y1 - truth.y) * (y1 - truth.y);
  }
  EXPECT_LE(std::sqrt(refined_sum), 0.4 * std::sqrt(unrefined_sum));
}

struct LimitCase {
  const char* name;
  int rows, columns, k;
  int error;
};

const LimitCase kLimitCases[] = {
    {"zero", 3, 3, 0, kGridFitBadOptions},
    {"negative", 3, 3, -2, kGridFitBadOptions},
    {"points_past_int_max", 3, 3, 23171, kGridFitRefineTooLarge},  // 46343^2 > INT_MAX
    {"rows_past_int_max", 3, 2, INT_MAX, kGridFitRefineTooLarge},
    {"one_axis_long", 2, 3, INT_MAX / 2, kGridFitRefineTooLarge},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RefineLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RefineLimits, AreRefusedWithTheirReason) {
  const LimitCase& c = GetParam();
  Stage stage;
  const Plate plate = make_plate(stage, c.rows, c.columns, 10000.0);
  SGridFitOptions options;
  options.refine = c.k;
  SGridFitResult r;
  EXPECT_EQ(FitGrid(plate.design, c.rows, c.columns, {plate.truth}, options, r), 0);
  EXPECT_EQ(r.error, c.error) << GridFitErrorText(r.error);
  EXPECT_TRUE(r.refinedFitted.empty());
  options.refine = 1;
  ASSERT_EQ(FitGrid(plate.design, c.rows, c.columns, {plate.truth}, options, r), 1);
  double rms = 0.0, max = 0.0;
  EXPECT_EQ(FitGridBetweenNodes(plate.design, r, c.k, rms, max), 0);
  EXPECT_TRUE(std::isnan(rms));
}

INSTANTIATE_TEST_SUITE_P(Refine, RefineLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Refine, RefusedOnlyPastTheLimit) {
  // 2 x 2 nodes: (K + 1)^2 points, past INT_MAX from K = 46340 on.
  Stage stage;
  const Plate plate = make_plate(stage, 2, 2, 10000.0);
  SGridFitOptions options;
  options.smoothing = 0.0;
  options.refine = 46340;
  SGridFitResult r;
  EXPECT_EQ(FitGrid(plate.design, 2, 2, {plate.truth}, options, r), 0);
  EXPECT_EQ(r.error, kGridFitRefineTooLarge);
  options.refine = 200;
  ASSERT_EQ(FitGrid(plate.design, 2, 2, {plate.truth}, options, r), 1);
  EXPECT_EQ(r.refinedRows, 201);
  EXPECT_EQ(r.refinedFitted.size(), 201u * 201u);
}

// Any finite scale: the plate scaled by 2^-1000 and by 2^1000 (design and
// motor alike) refines to the same digits, scaled, and its between-nodes
// figure too.
TEST(Refine, PlateScaledByAPowerOfTwoGivesTheSameDigits) {
  Stage stage;
  stage.periodic_um = 0.5;
  const Plate plate = make_plate(stage, 9, 11, 10000.0);
  std::mt19937_64 rng(9);
  const Points motor = measure(plate, 0.2, rng);
  SGridFitOptions options;
  options.refine = 3;
  options.removeMounting = true;
  const SGridFitResult r = fit(plate, motor, options);
  double rms = 0.0, max = 0.0;
  ASSERT_EQ(FitGridBetweenNodes(plate.design, r, 1, rms, max), 1);
  for (const int e : {-1000, 1000}) {
    const auto scale = [e](const Points& points) {
      Points out;
      for (const SPosition2D& p : points) out.push_back({std::ldexp(p.x, e), std::ldexp(p.y, e)});
      return out;
    };
    Plate scaled_plate = plate;
    scaled_plate.design = scale(plate.design);
    const SGridFitResult s = fit(scaled_plate, scale(motor), options);
    ASSERT_EQ(s.refinedFitted.size(), r.refinedFitted.size());
    for (std::size_t k = 0; k < r.refinedFitted.size(); ++k) {
      ASSERT_EQ(s.refinedFitted[k].x, std::ldexp(r.refinedFitted[k].x, e)) << k;
      ASSERT_EQ(s.refinedFitted[k].y, std::ldexp(r.refinedFitted[k].y, e)) << k;
      ASSERT_EQ(s.refinedDesign[k].x, std::ldexp(r.refinedDesign[k].x, e)) << k;
      ASSERT_EQ(s.refinedMovedDesign[k].y, std::ldexp(r.refinedMovedDesign[k].y, e)) << k;
    }
    double srms = 0.0, smax = 0.0;
    ASSERT_EQ(FitGridBetweenNodes(scaled_plate.design, s, 1, srms, smax), 1);
    EXPECT_EQ(srms, std::ldexp(rms, e));
    EXPECT_EQ(smax, std::ldexp(max, e));
  }
}

}  // namespace
