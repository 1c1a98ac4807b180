// Self-calibration judged against the truth: a plate with its own errors
// measured in three views on a non-linear stage, with misplaced views and
// reading noise (seeds fixed).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grid_fit/linear_fit.h"
#include "synthetic_plate.h"

namespace {

using motorcal::test::make_plate;
using motorcal::test::Plate;
using motorcal::test::Points;
using motorcal::test::Stage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Views {
  Plate plate;         // nominal marks
  Points plate_error;  // P, the truth
  Points placed, turned, moved;
  Stage stage;
  SPosition2D centre;
  // The placed view's true misplacement.
  SPosition2D t0;
  double theta0 = 0.0;

  // Where the stage puts a point of the plate's frame, as placed.
  SPosition2D placed_position(const SPosition2D& q) const {
    const double c = std::cos(theta0), s = std::sin(theta0);
    return {centre.x + c * (q.x - centre.x) - s * (q.y - centre.y) + t0.x,
            centre.y + s * (q.x - centre.x) + c * (q.y - centre.y) + t0.y};
  }
};

struct ViewSetup {
  int size = 21;
  double mark_rms = 0.4;        // um, the plate's random mark errors (length)
  double plate_square = 5.0;    // urad
  double plate_diff_ppm = 2.0;  // differential scale, ppm
  double misplacement = 50.0;   // um
  double misturn = 100.0;       // urad
  double noise = 0.05;          // um per coordinate
  int move_columns = 1, move_rows = 0;
  unsigned seed = 1;
};

// One view read exactly: the plate's true marks turned by quarter turns
// about the centre and moved by whole pitches, misplaced (rigidly, by the
// setup's misplacement and misturn), through the stage, with noise.
Points read_view(Views& v, const ViewSetup& s, int quarters, int move_columns, int move_rows,
                 std::mt19937_64& rng, bool placed = false) {
  std::normal_distribution<double> unit;
  const SPosition2D& c = v.centre;
  const SPosition2D t{s.misplacement * unit(rng), s.misplacement * unit(rng)};
  const double theta = s.misturn * 1e-6 * unit(rng);
  if (placed) {
    v.t0 = t;
    v.theta0 = theta;
  }
  const double cs = std::cos(theta), sn = std::sin(theta);
  Points out;
  for (std::size_t k = 0; k < v.plate.design.size(); ++k) {
    SPosition2D q{v.plate.design[k].x + v.plate_error[k].x - c.x,
                  v.plate.design[k].y + v.plate_error[k].y - c.y};
    for (int i = 0; i < quarters; ++i) q = {-q.y, q.x};
    q = {c.x + q.x + move_columns * 10000.0, c.y + q.y + move_rows * 10000.0};
    const SPosition2D x{c.x + cs * (q.x - c.x) - sn * (q.y - c.y) + t.x,
                        c.y + sn * (q.x - c.x) + cs * (q.y - c.y) + t.y};
    SPosition2D m = v.stage.motor(x);
    m.x += s.noise * unit(rng);
    m.y += s.noise * unit(rng);
    out.push_back(m);
  }
  return out;
}

Views make_views(const ViewSetup& s) {
  Views v;
  v.stage.scale_x_ppm = 30.0;
  v.stage.scale_y_ppm = -20.0;
  v.stage.squareness_urad = 20.0;
  v.stage.bow_um = 2.0;
  v.stage.extent = (s.size - 1) * 10000.0;
  v.plate = make_plate(Stage{}, s.size, s.size, 10000.0);
  const double half = 0.5 * (s.size - 1) * 10000.0;
  v.centre = {half, half};
  std::mt19937_64 rng(s.seed);
  std::normal_distribution<double> unit;
  const SPosition2D& c = v.centre;
  for (const SPosition2D& d : v.plate.design) {
    const double u = d.x - c.x, w = d.y - c.y;
    v.plate_error.push_back(
        {s.mark_rms / std::sqrt(2.0) * unit(rng) + s.plate_square * 1e-6 * w +
             s.plate_diff_ppm * 1e-6 * u,
         s.mark_rms / std::sqrt(2.0) * unit(rng) - s.plate_diff_ppm * 1e-6 * w});
  }
  v.placed = read_view(v, s, 0, 0, 0, rng, true);
  v.turned = read_view(v, s, 1, 0, 0, rng);
  v.moved = read_view(v, s, 0, s.move_columns, s.move_rows, rng);
  return v;
}

// RMS length of a - b over the nodes after the best translation, rotation
// and isotropic scale about the centre is taken out of the difference.
double rms_after_gauge(const Points& a, const Points& b, const Points& nodes, SPosition2D c) {
  const auto n = static_cast<Eigen::Index>(a.size());
  Eigen::MatrixXd basis(2 * n, 4);
  Eigen::VectorXd diff(2 * n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const auto i = static_cast<std::size_t>(k);
    const double u = nodes[i].x - c.x, w = nodes[i].y - c.y;
    basis.row(2 * k) << 1.0, 0.0, -w, u;
    basis.row(2 * k + 1) << 0.0, 1.0, u, w;
    diff(2 * k) = a[i].x - b[i].x;
    diff(2 * k + 1) = a[i].y - b[i].y;
  }
  const Eigen::VectorXd coef = basis.colPivHouseholderQr().solve(diff);
  const Eigen::VectorXd rest = diff - basis * coef;
  return std::sqrt(rest.squaredNorm() / static_cast<double>(n));
}

// Calibrates the placed view against a design grid and corrects points of
// the plate's area, read through the stage, back to where they lie; RMS
// after the gauge.
double stage_correction_rms(const Views& v, const Points& design) {
  CMotorCalibrator cal;
  cal.SetDesignPosition(v.plate.row_y, v.plate.column_x);
  cal.SetDesignPosition(design);
  cal.SetMotorPosition(v.placed);
  EXPECT_EQ(cal.CalculateCoefficient(), 0);
  Points truth, corrected, nodes;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.1, 0.9);
  for (int i = 0; i + 1 < v.plate.rows; ++i)
    for (int j = 0; j + 1 < v.plate.columns; ++j) {
      // A point between nodes, in the frame the design grid is given in:
      // the stage position of plate point q is placed_position(q).
      const SPosition2D q{(j + unit(rng)) * 10000.0, (i + unit(rng)) * 10000.0};
      const SPosition2D x = v.placed_position(q);
      const SPosition2D m = v.stage.motor(x);
      double cx = m.x, cy = m.y;
      if (!cal.FCalibratePosition(cx, cy)) continue;
      truth.push_back(x);
      corrected.push_back({cx, cy});
      nodes.push_back(q);
    }
  return rms_after_gauge(corrected, truth, nodes, v.centre);
}

SSelfCalResult solve(const Views& v, const SSelfCalOptions& options = {}) {
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrate(v.plate.design, v.plate.rows, v.plate.columns, v.placed, v.turned,
                          v.moved, options, r),
            1)
      << SelfCalErrorText(r.error) << ": " << r.errorDetail;
  return r;
}

// The stage's own linear terms: its affine fit over the placed nodes.
SGridLinearTerms true_stage_terms(const Views& v) {
  Points mapped;
  for (const SPosition2D& d : v.plate.design) mapped.push_back(v.stage.motor(d));
  SGridLinearTerms terms;
  const std::vector<unsigned char> all(mapped.size(), 1);
  EXPECT_TRUE(motorcal::detail::fit_affine(v.plate.design, mapped, all, terms));
  return terms;
}

struct SelfCalCase {
  const char* name;
  ViewSetup setup;
  double plate_rms_tol;   // um, estimated against true plate errors after the gauge
  double square_tol;      // urad, stage squareness against the truth
  double correction_tol;  // um, stage correction from the estimated plate
};

const SelfCalCase kSelfCalCases[] = {
    {"plate_21", {}, 0.15, 1.0, 0.15},
    {"plate_21_seed_2", {.seed = 2}, 0.15, 1.0, 0.15},
    {"plate_15_moved_by_a_row", {.size = 15, .move_columns = 0, .move_rows = 1}, 0.15, 1.5, 0.15},
    {"plate_21_moved_two_columns", {.move_columns = 2}, 0.15, 1.0, 0.15},
};

void PrintTo(const SelfCalCase& c, std::ostream* os) { *os << c.name; }

class SelfCal : public ::testing::TestWithParam<SelfCalCase> {};

TEST_P(SelfCal, SeparatesPlateAndStage) {
  const SelfCalCase& c = GetParam();
  const Views v = make_views(c.setup);
  SSelfCalOptions options;
  options.moveColumns = c.setup.move_columns;
  options.moveRows = c.setup.move_rows;
  const SSelfCalResult r = solve(v, options);
  EXPECT_LT(rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre),
            c.plate_rms_tol);
  const SGridLinearTerms stage = true_stage_terms(v);
  EXPECT_NEAR(r.stageLinear.orthogonalityUrad, stage.orthogonalityUrad, c.square_tol);
  EXPECT_NEAR(r.stageLinear.scaleXPpm - r.stageLinear.scaleYPpm, stage.scaleXPpm - stage.scaleYPpm,
              0.5);
  // The plate's y axis leans towards +x: its axes close in.
  EXPECT_NEAR(r.plateLinear.orthogonalityUrad, c.setup.plate_square, c.square_tol);
  const double with_estimate = stage_correction_rms(v, r.plate);
  const double with_nominal = stage_correction_rms(v, v.plate.design);
  EXPECT_LT(with_estimate, c.correction_tol) << "nominal plate gives " << with_nominal;
  EXPECT_GT(with_nominal, 2.0 * with_estimate);
  EXPECT_NEAR(r.noiseEstimate, c.setup.noise, 0.25 * c.setup.noise);
  for (const SSelfCalView& view : r.views) EXPECT_TRUE(view.flagged.empty());
}

INSTANTIATE_TEST_SUITE_P(SelfCalibration, SelfCal, ::testing::ValuesIn(kSelfCalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Readings made by the model itself, without noise: the plate's errors
// come back to rounding once the gauge is taken out.
TEST(SelfCalibration, NoiseFreeLinearReadingsAreRecovered) {
  ViewSetup s;
  s.noise = 0.0;
  s.misplacement = 0.0;
  s.misturn = 0.0;
  Views v = make_views(s);
  // A linear stage: the model holds exactly.
  v.stage.bow_um = 0.0;
  v = [&] {
    Views w = v;
    w.placed.clear();
    w.turned.clear();
    w.moved.clear();
    const SPosition2D& c = w.centre;
    for (int view = 0; view < 3; ++view)
      for (std::size_t k = 0; k < w.plate.design.size(); ++k) {
        SPosition2D q{w.plate.design[k].x + w.plate_error[k].x,
                      w.plate.design[k].y + w.plate_error[k].y};
        if (view == 1) q = {c.x - (q.y - c.y), c.y + (q.x - c.x)};
        if (view == 2) q = {q.x + 10000.0, q.y};
        const SPosition2D m = w.stage.motor(q);
        (view == 0 ? w.placed : view == 1 ? w.turned : w.moved).push_back(m);
      }
    return w;
  }();
  const SSelfCalResult r = solve(v);
  // The stage's errors act at the true (not nominal) mark positions: a
  // linear stage's gradient of 30 ppm times 1 um of plate error.
  EXPECT_LT(rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre), 1e-4);
  EXPECT_LT(r.noiseEstimate, 1e-4);
}

// A missed mark in one view and a wild mark in another: left out, the
// rest still separates plate and stage.
TEST(SelfCalibration, MissingAndFlaggedMarksAreLeftOut) {
  Views v = make_views({});
  v.turned[50] = {kNaN, kNaN};
  v.moved[200].x += 25.0;
  const SSelfCalResult r = solve(v);
  EXPECT_EQ(r.views[1].used[50], 0);
  ASSERT_EQ(r.views[2].flagged.size(), 1u);
  EXPECT_EQ(r.views[2].flagged[0].row * 21 + r.views[2].flagged[0].column, 200);
  EXPECT_TRUE(std::isnan(r.views[2].residual[200].x));
  EXPECT_LT(rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre), 0.15);
  EXPECT_LT(stage_correction_rms(v, r.plate), 0.15);
}

// The stage's isotropic scale, given from outside, moves between plate and
// stage without changing what the views say.
TEST(SelfCalibration, ScaleFromOutside) {
  const Views v = make_views({});
  SSelfCalOptions options;
  options.scalePpm = 5.0;
  const SSelfCalResult r = solve(v, options);
  EXPECT_FALSE(r.scaleFromPlate);
  EXPECT_NEAR(0.5 * (r.stageLinear.scaleXPpm + r.stageLinear.scaleYPpm), 5.0, 1e-6);
  const SSelfCalResult plain = solve(v);
  EXPECT_TRUE(plain.scaleFromPlate);
  EXPECT_NEAR(r.views[0].residualRms, plain.views[0].residualRms, 1e-9);
  EXPECT_NEAR(r.stageLinear.orthogonalityUrad, plain.stageLinear.orthogonalityUrad, 1e-3);
}

struct RefusedCase {
  const char* name;
  int rows, columns, move_columns, move_rows;
  bool skew_design;
  int error;
};

const RefusedCase kRefusedCases[] = {
    {"not_square", 5, 6, 1, 0, false, kSelfCalBadSize},
    {"too_small", 2, 2, 1, 0, false, kSelfCalBadSize},
    {"no_move", 5, 5, 0, 0, false, kSelfCalBadOptions},
    {"skewed_design", 5, 5, 1, 0, true, kSelfCalBadDesign},
    // Moved clear of the placed nodes: the moved view shares no stage node,
    // and two views cannot tell plate from stage.
    {"moved_off_the_plate", 5, 5, 5, 0, false, kSelfCalDegenerate},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SelfCalRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SelfCalRefused, WithItsReason) {
  const RefusedCase& c = GetParam();
  Points design;
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.columns; ++j)
      design.push_back({j * 10.0 + (c.skew_design ? i : 0), i * 10.0});
  std::mt19937_64 rng(4);
  std::normal_distribution<double> noise(0.0, 0.01);
  // Views as stated (turned about the centre, moved), with noise.
  const double half = 0.5 * (c.columns - 1) * 10.0;
  const auto view = [&](int quarters, int move_columns, int move_rows) {
    Points m = design;
    for (SPosition2D& p : m) {
      SPosition2D q{p.x - half, p.y - half};
      for (int i = 0; i < quarters; ++i) q = {-q.y, q.x};
      p = {half + q.x + move_columns * 10.0 + noise(rng),
           half + q.y + move_rows * 10.0 + noise(rng)};
    }
    return m;
  };
  SSelfCalOptions options;
  options.moveColumns = c.move_columns;
  options.moveRows = c.move_rows;
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrate(design, c.rows, c.columns, view(0, 0, 0), view(1, 0, 0),
                          view(0, c.move_columns, c.move_rows), options, r),
            0);
  EXPECT_EQ(r.error, c.error) << SelfCalErrorText(r.error);
  EXPECT_TRUE(r.plate.empty());
}

// Out of range: a scale of 300 digits, a turn of 45 degrees, one view.
TEST(SelfCalibration, OptionsOutOfRangeAreRefused) {
  const Views v = make_views({.size = 5});
  SSelfCalOptions options;
  options.scalePpm = 1e300;
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 5, 5, v.placed, v.turned, v.moved, options, r), 0);
  EXPECT_EQ(r.error, kSelfCalBadOptions);
  options.scalePpm = -1e5;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 5, 5, v.placed, v.turned, v.moved, options, r), 0);
  options.scalePpm = 99999.0;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 5, 5, v.placed, v.turned, v.moved, options, r), 1);
  std::vector<SSelfCalInput> views{{&v.placed, 0, 0, 0}, {&v.turned, 45, 0, 0}};
  EXPECT_EQ(SelfCalibrateViews(v.plate.design, 5, 5, views, {}, r), 0);
  EXPECT_EQ(r.error, kSelfCalBadOptions);
  views.resize(1);
  EXPECT_EQ(SelfCalibrateViews(v.plate.design, 5, 5, views, {}, r), 0);
  EXPECT_EQ(r.error, kSelfCalBadOptions);
}

// A plate that would need more heap than allowed is refused before the
// solve, with the heap it would need; the same plate under a larger limit
// solves.
TEST(SelfCalibration, TooLargeForTheMemoryIsRefused) {
  const Views v = make_views({});
  SSelfCalOptions options;
  options.memoryLimit = 100000.0;
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 21, 21, v.placed, v.turned, v.moved, options, r), 0);
  EXPECT_EQ(r.error, kSelfCalTooLarge);
  EXPECT_GT(r.memoryNeeded, options.memoryLimit);
  EXPECT_TRUE(r.plate.empty());
  options.memoryLimit = 1.01 * r.memoryNeeded;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 21, 21, v.placed, v.turned, v.moved, options, r), 1);
  EXPECT_EQ(r.memoryNeeded, 0.0);
}

INSTANTIATE_TEST_SUITE_P(SelfCalibration, SelfCalRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A moved view's move, left to the solver, is found from its readings: the
// same solution as with the move given.
TEST(SelfCalibration, MoveIsInferred) {
  for (const auto& [mc, mr] :
       {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-2, 0}}) {
    const Views v = make_views({.move_columns = mc, .move_rows = mr});
    SSelfCalOptions given;
    given.moveColumns = mc;
    given.moveRows = mr;
    SSelfCalOptions inferred;
    inferred.inferMove = true;
    const SSelfCalResult a = solve(v, given), b = solve(v, inferred);
    ASSERT_EQ(b.views.size(), 3u);
    EXPECT_EQ(b.views[2].moveColumns, mc);
    EXPECT_EQ(b.views[2].moveRows, mr);
    ASSERT_EQ(a.plate.size(), b.plate.size());
    for (std::size_t k = 0; k < a.plate.size(); ++k) {
      EXPECT_EQ(a.plate[k].x, b.plate[k].x);
      EXPECT_EQ(a.plate[k].y, b.plate[k].y);
    }
  }
}

// Views that do not fit their roles are refused, naming the view and what
// fits; nothing is returned.
TEST(SelfCalibration, ViewsOutOfRoleAreRefused) {
  const Views v = make_views({});
  Points reversed = v.turned;  // the turned file with its rows in reverse order
  for (int i = 0; i < 21; ++i)
    for (int j = 0; j < 21; ++j)
      reversed[static_cast<std::size_t>(i * 21 + j)] =
          v.turned[static_cast<std::size_t>((20 - i) * 21 + j)];
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> anywhere(0.0, 200000.0);
  Points random = v.placed;
  for (SPosition2D& p : random) p = {anywhere(rng), anywhere(rng)};
  // The moved view's marks shifted by a third of a pitch: no whole move.
  Points third = v.moved;
  for (SPosition2D& p : third) p.x += 3333.0;
  struct Case {
    const char* name;
    const Points *placed, *turned, *moved;
    int move_columns;
    int view;
    const char* fits;
  };
  const Case cases[] = {
      {"wrong_move", &v.placed, &v.turned, &v.moved, 2, 2,
       "its marks lie moved by 1 column and 0 rows against the other views, not by 2 columns and 0 "
       "rows"},
      {"placed_and_moved_swapped", &v.moved, &v.turned, &v.placed, 1, 0,
       "its marks lie moved by 1 column and 0 rows against the other views, not by 0 columns and 0 "
       "rows"},
      {"one_file_three_times", &v.placed, &v.placed, &v.placed, 1, 1,
       "its marks fit a turn of 0 degrees, not 90"},
      {"turned_rows_reversed", &v.placed, &reversed, &v.moved, 1, 1, "fit no turn"},
      {"random_marks", &v.placed, &v.turned, &random, 1, 2, "fit no turn"},
      {"no_whole_move", &v.placed, &v.turned, &third, 1, 2, "no whole number of pitches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSelfCalOptions options;
    options.moveColumns = c.move_columns;
    options.inferMove = std::string(c.name) == "no_whole_move";
    SSelfCalResult r;
    EXPECT_EQ(SelfCalibrate(v.plate.design, 21, 21, *c.placed, *c.turned, *c.moved, options, r), 0);
    EXPECT_EQ(r.error, kSelfCalViewMismatch) << SelfCalErrorText(r.error);
    EXPECT_EQ(r.errorView, c.view);
    EXPECT_NE(r.errorDetail.find(c.fits), std::string::npos) << r.errorDetail;
    EXPECT_TRUE(r.plate.empty());
  }
}

// A solution that breaks the premise: stage errors of half a pitch, which
// the first-order model cannot hold (the readings still fit their roles
// to a quarter pitch).
TEST(SelfCalibration, BrokenPremiseIsRefused) {
  Views v = make_views({.size = 11});
  v.stage.bow_um = 4000.0;  // 0.4 pitch at the edges
  ViewSetup s{.size = 11};
  std::mt19937_64 rng(5);
  const Points placed = read_view(v, s, 0, 0, 0, rng), turned = read_view(v, s, 1, 0, 0, rng),
               moved = read_view(v, s, 0, 1, 0, rng);
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrate(v.plate.design, 11, 11, placed, turned, moved, {}, r), 0);
  EXPECT_EQ(r.error, kSelfCalBadPremise) << SelfCalErrorText(r.error) << ": " << r.errorDetail;
  EXPECT_FALSE(r.errorDetail.empty());
}

// Views that leave the plate undetermined: no turn, or no move.
TEST(SelfCalibration, ViewsWithoutTurnOrMoveAreDegenerate) {
  Views v = make_views({});
  std::mt19937_64 rng(6);
  const Points moved_turned = read_view(v, {}, 1, 1, 0, rng);
  const std::vector<SSelfCalInput> no_turn{{&v.placed, 0, 0, 0}, {&v.moved, 0, 1, 0}};
  const std::vector<SSelfCalInput> no_move{{&v.placed, 0, 0, 0}, {&v.turned, 90, 0, 0}};
  const std::vector<SSelfCalInput> enough{
      {&v.placed, 0, 0, 0}, {&moved_turned, 90, 1, 0}, {&v.turned, 90, 0, 0}};
  SSelfCalResult r;
  EXPECT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, no_turn, {}, r), 0);
  EXPECT_EQ(r.error, kSelfCalDegenerate);
  EXPECT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, no_move, {}, r), 0);
  EXPECT_EQ(r.error, kSelfCalDegenerate);
  EXPECT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, enough, {}, r), 1)
      << SelfCalErrorText(r.error) << ": " << r.errorDetail;
  EXPECT_LT(rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre), 0.15);
}

// Any views: a 180-degree view (and a second run of the placed view) added
// to the three lowers the plate's error against the truth, on the same
// readings of the three.
TEST(SelfCalibration, MoreViewsLowerThePlatesError) {
  double three = 0.0, four = 0.0, five = 0.0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    Views v = make_views({.seed = seed});
    ViewSetup s{.seed = seed};
    std::mt19937_64 rng(100 + seed);
    const Points half_turn = read_view(v, s, 2, 0, 0, rng);
    const Points again = read_view(v, s, 0, 0, 0, rng);
    std::vector<SSelfCalInput> views{
        {&v.placed, 0, 0, 0}, {&v.turned, 90, 0, 0}, {&v.moved, 0, 1, 0}};
    SSelfCalResult r;
    ASSERT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, views, {}, r), 1);
    three += rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre);
    // The three through SelfCalibrate: the same solution, bit for bit.
    const SSelfCalResult named = solve(v);
    EXPECT_EQ(named.plate[100].x, r.plate[100].x);
    EXPECT_EQ(named.plateUncertaintyRms, r.plateUncertaintyRms);
    views.push_back({&half_turn, 180, 0, 0});
    ASSERT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, views, {}, r), 1) << r.errorDetail;
    four += rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre);
    views.push_back({&again, 0, 0, 0});
    ASSERT_EQ(SelfCalibrateViews(v.plate.design, 21, 21, views, {}, r), 1) << r.errorDetail;
    five += rms_after_gauge(r.plateError, v.plate_error, v.plate.design, v.centre);
    EXPECT_EQ(r.views.size(), 5u);
    EXPECT_EQ(r.views[3].turnDegrees, 180);
  }
  std::printf(
      "plate error RMS, 6 seeds: three views %.4f, + 180 %.4f (%.3fx), + placed again %.4f\n",
      three / 6, four / 6, four / three, five / 6);
  EXPECT_LE(four, 0.95 * three);
  EXPECT_LE(five, four);
}

// The plate's uncertainty against the spread of the estimate over noise
// draws (the same plate, stage and placements; outlier test off).
TEST(SelfCalibration, PlateUncertaintyMatchesTheSpread) {
  struct Set {
    const char* name;
    bool half_turn;
  };
  for (const Set& set : {Set{"three views", false}, Set{"four views", true}}) {
    ViewSetup s{.size = 15, .noise = 0.05};
    const int draws = 60;
    Views v = make_views(s);
    const std::size_t n = v.plate.design.size();
    std::vector<double> sum(2 * n, 0.0), sum2(2 * n, 0.0);
    double stated = 0.0, largest = 0.0;
    Points first;
    for (int d = 0; d < draws; ++d) {
      // The same placements each draw: the seed for the placements fixed,
      // the noise's drawn anew.
      ViewSetup quiet = s;
      quiet.noise = 0.0;
      std::mt19937_64 place_rng(7), noise_rng(1000 + static_cast<unsigned>(d));
      std::normal_distribution<double> unit;
      Points views[4] = {
          read_view(v, quiet, 0, 0, 0, place_rng), read_view(v, quiet, 1, 0, 0, place_rng),
          read_view(v, quiet, 0, 1, 0, place_rng), read_view(v, quiet, 2, 0, 0, place_rng)};
      for (Points& view : views)
        for (SPosition2D& p : view)
          p = {p.x + s.noise * unit(noise_rng), p.y + s.noise * unit(noise_rng)};
      std::vector<SSelfCalInput> inputs{
          {&views[0], 0, 0, 0}, {&views[1], 90, 0, 0}, {&views[2], 0, 1, 0}};
      if (set.half_turn) inputs.push_back({&views[3], 180, 0, 0});
      SSelfCalOptions options;
      options.outlierSigma = std::numeric_limits<double>::infinity();
      SSelfCalResult r;
      ASSERT_EQ(SelfCalibrateViews(v.plate.design, 15, 15, inputs, options, r), 1);
      for (std::size_t k = 0; k < n; ++k) {
        sum[2 * k] += r.plateError[k].x;
        sum[2 * k + 1] += r.plateError[k].y;
        sum2[2 * k] += r.plateError[k].x * r.plateError[k].x;
        sum2[2 * k + 1] += r.plateError[k].y * r.plateError[k].y;
      }
      stated += r.plateUncertaintyRms * r.plateUncertaintyRms / draws;
      largest = std::max(largest, r.plateUncertaintyMax);
      if (d == 0) first = r.plateUncertainty;
    }
    double spread = 0.0, worst = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      double node2 = 0.0;
      for (int a = 0; a < 2; ++a) {
        const double mean = sum[2 * k + a] / draws;
        node2 += (sum2[2 * k + a] / draws - mean * mean) * draws / (draws - 1.0);
      }
      spread += node2 / static_cast<double>(n);
      worst = std::max(worst, std::sqrt(node2));
      const double u2 = first[k].x * first[k].x + first[k].y * first[k].y;
      // Per node, as far as 60 draws tell a spread (about 13 % each).
      EXPECT_NEAR(std::sqrt(u2 / node2), 1.0, 0.45) << set.name << ", mark " << k;
    }
    const double ratio = std::sqrt(stated / spread);
    std::printf(
        "%s: stated uncertainty RMS %.5f, spread over %d draws %.5f (ratio %.3f), "
        "propagation ratio %.3f\n",
        set.name, std::sqrt(stated), draws, std::sqrt(spread), ratio,
        std::sqrt(stated) / (s.noise * std::sqrt(2.0)));
    EXPECT_NEAR(ratio, 1.0, 0.25) << set.name;
    EXPECT_GT(largest, std::sqrt(stated));
  }
}

}  // namespace
