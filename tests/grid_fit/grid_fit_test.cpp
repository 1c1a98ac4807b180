// The grid fit judged against the truth of synthetic plates: a stage of
// known scale, squareness, bow and lead-screw error, measured with known
// noise, bad marks and missed marks (seeds fixed; see synthetic_plate.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "grid_fit/linear_fit.h"
#include "synthetic_plate.h"

namespace {

using motorcal::test::correction_errors;
using motorcal::test::edge_step;
using motorcal::test::Errors;
using motorcal::test::make_plate;
using motorcal::test::measure;
using motorcal::test::Plate;
using motorcal::test::Points;
using motorcal::test::Stage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SGridFitResult fit(const Plate& plate, const std::vector<Points>& runs,
                   const SGridFitOptions& options = {}) {
  SGridFitResult result;
  EXPECT_EQ(FitGrid(plate.design, plate.rows, plate.columns, runs, options, result), 1)
      << GridFitErrorText(result.error);
  return result;
}

// The affine fit of the true positions: what the linear terms estimate.
SGridLinearTerms true_linear_terms(const Plate& plate) {
  SGridLinearTerms terms;
  const std::vector<unsigned char> all(plate.design.size(), 1);
  EXPECT_TRUE(motorcal::detail::fit_affine(plate.design, plate.truth, all, terms));
  return terms;
}

// A clean plate: noise, lead-screw error. Targets: correction error after
// fitting against that of the raw marks (RMS over points between the
// nodes), the noise estimate against the noise simulated, the linear terms
// against the affine fit of the true positions, the largest step across
// cell edges after fitting against before.
struct CleanCase {
  const char* name;
  double sigma;            // um per coordinate
  double periodic_um;      // lead-screw error of x along x, period 4 pitches
  int size;                // nodes per side
  double max_error_ratio;  // fitted RMS / raw RMS at most
  double max_step_ratio;   // edge step fitted / raw at most (0: not checked)
  double ppm, urad;        // linear terms against the true affine fit at most
};

const CleanCase kCleanCases[] = {
    {"noise", 0.3, 0.0, 31, 0.4, 0.2, 0.5, 1.0},
    {"noise_and_lead_screw", 0.3, 0.5, 31, 0.8, 0.0, 0.5, 1.0},
    {"noise_free", 0.0, 0.0, 31, 1.05, 0.0, 1e-6, 1e-6},
    {"noise_free_lead_screw", 0.0, 0.5, 31, 1.05, 0.0, 1e-6, 1e-6},
    // Three times the slope's standard error at 11 x 11 nodes.
    {"small_plate_noise", 0.3, 0.0, 11, 0.6, 0.0, 3.0, 6.0},
    {"large_plate_noise", 0.3, 0.0, 61, 0.4, 0.2, 0.5, 1.0},
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanPlate : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPlate, MeetsItsTargetsAgainstTheTruth) {
  const CleanCase& c = GetParam();
  Stage stage;
  stage.periodic_um = c.periodic_um;
  stage.extent = (c.size - 1) * 10000.0;
  const Plate plate = make_plate(stage, c.size, c.size, 10000.0);
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const Points motor = measure(plate, c.sigma, rng);
    const SGridFitResult r = fit(plate, {motor});
    EXPECT_TRUE(r.flagged.empty()) << r.flagged.size() << " flagged, first at row "
                                   << r.flagged[0].row << " column " << r.flagged[0].column;
    const Errors raw = correction_errors(stage, plate, motor);
    const Errors fitted = correction_errors(stage, plate, r.fitted);
    EXPECT_EQ(fitted.failed_cells, 0);
    EXPECT_LE(fitted.rms, c.max_error_ratio * raw.rms + 1e-9)
        << "raw " << raw.rms << " fitted " << fitted.rms;
    if (c.sigma > 0.0) {
      EXPECT_NEAR(r.noiseEstimate, c.sigma, 0.25 * c.sigma);
    } else {
      EXPECT_LT(r.noiseEstimate, 1e-3);
    }
    const SGridLinearTerms truth = true_linear_terms(plate);
    EXPECT_NEAR(r.linear.scaleXPpm, truth.scaleXPpm, c.ppm);
    EXPECT_NEAR(r.linear.scaleYPpm, truth.scaleYPpm, c.ppm);
    EXPECT_NEAR(r.linear.rotationUrad, truth.rotationUrad, c.urad);
    EXPECT_NEAR(r.linear.orthogonalityUrad, truth.orthogonalityUrad, c.urad);
    if (c.max_step_ratio > 0.0) {
      const double before = edge_step(plate, motor);
      const double after = edge_step(plate, r.fitted);
      EXPECT_LE(after, c.max_step_ratio * before) << "before " << before << " after " << after;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GridFit, CleanPlate, ::testing::ValuesIn(kCleanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad, placeholder and missed marks on a 31 x 31 plate with 0.3 um noise:
// each is reported alone (a placeholder as missing), and after fitting the
// correction near it is good again.
struct MarkCase {
  const char* name;
  std::vector<int> nodes;  // row * 31 + column
  enum Kind { offset, placeholder, missing } kind;
  double max_error_near;  // um, within two pitches of each node
};

const MarkCase kMarkCases[] = {
    {"outlier_25um", {9 * 31 + 5}, MarkCase::offset, 1.5},
    {"outlier_at_corner", {0}, MarkCase::offset, 1.5},
    {"outlier_on_edge", {15 * 31 + 30}, MarkCase::offset, 1.5},
    {"placeholder_zero", {5 * 31 + 9}, MarkCase::placeholder, 1.5},
    {"two_placeholders_side_by_side", {20 * 31 + 20, 20 * 31 + 21}, MarkCase::placeholder, 1.5},
    {"two_missing", {12 * 31 + 7, 22 * 31 + 18}, MarkCase::missing, 1.0},
    {"missing_neighbours", {12 * 31 + 7, 13 * 31 + 7}, MarkCase::missing, 1.0},
    {"missing_corner", {30 * 31 + 30}, MarkCase::missing, 1.0},
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class BadMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(BadMarks, AreReportedAloneAndFilled) {
  const MarkCase& c = GetParam();
  const Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Points motor = measure(plate, 0.3, rng);
    for (const int k : c.nodes) {
      SPosition2D& p = motor[static_cast<std::size_t>(k)];
      if (c.kind == MarkCase::offset) p = {p.x + 25.0 * 0.6, p.y - 25.0 * 0.8};
      if (c.kind == MarkCase::placeholder) p = {0.0, 0.0};
      if (c.kind == MarkCase::missing) p = {kNaN, kNaN};
    }
    const SGridFitResult r = fit(plate, {motor});
    std::vector<int> reported;
    if (c.kind != MarkCase::offset) {
      // A placeholder is set aside as missing, and said to be one.
      EXPECT_TRUE(r.flagged.empty());
      for (std::size_t k = 0; k < r.missing.size(); ++k)
        if (r.missing[k]) reported.push_back(static_cast<int>(k));
      std::vector<int> placeholders;
      for (const SGridReading& p : r.placeholders) placeholders.push_back(p.row * 31 + p.column);
      EXPECT_EQ(placeholders, c.kind == MarkCase::placeholder ? c.nodes : std::vector<int>{});
    } else {
      for (const SGridMark& m : r.flagged) reported.push_back(m.row * 31 + m.column);
      EXPECT_EQ(std::count(r.missing.begin(), r.missing.end(), 1), 0);
    }
    EXPECT_EQ(reported, c.nodes);
    if (c.kind == MarkCase::offset && !r.flagged.empty()) {
      EXPECT_NEAR(r.flagged[0].residual.x, 15.0, 1.5);
      EXPECT_NEAR(r.flagged[0].residual.y, -20.0, 1.5);
    }
    for (const int k : c.nodes) {
      const SPosition2D& d = plate.design[static_cast<std::size_t>(k)];
      const Errors near = correction_errors(stage, plate, r.fitted, d, 2.0 * plate.pitch, 8);
      // What the raw marks give there: a wild mark corrected as if true,
      // a placeholder's or missing mark's cells failed.
      const Errors raw = correction_errors(stage, plate, motor, d, 2.0 * plate.pitch, 8);
      if (c.kind == MarkCase::offset) {
        EXPECT_GT(raw.max, 10.0) << "near node " << k;
      } else {
        EXPECT_GT(raw.failed_cells, 0);
      }
      EXPECT_EQ(near.failed_cells, 0);
      EXPECT_EQ(near.outside, 0);
      EXPECT_LE(near.max, c.max_error_near) << "near node " << k;
    }
  }
}

// The gross-error check alone finds the same bad, placeholder and missed
// marks, each residual the mark's error against the truth, and fits
// nothing.
TEST_P(BadMarks, GrossCheckFindsThemAlone) {
  const MarkCase& c = GetParam();
  const Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Points motor = measure(plate, 0.3, rng);
    for (const int k : c.nodes) {
      SPosition2D& p = motor[static_cast<std::size_t>(k)];
      if (c.kind == MarkCase::offset) p = {p.x + 25.0 * 0.6, p.y - 25.0 * 0.8};
      if (c.kind == MarkCase::placeholder) p = {0.0, 0.0};
      if (c.kind == MarkCase::missing) p = {kNaN, kNaN};
    }
    SGridFitResult r;
    ASSERT_EQ(CheckGridMarks(plate.design, 31, 31, {motor}, {}, r), 1);
    EXPECT_TRUE(r.fitted.empty());
    std::vector<int> reported;
    if (c.kind != MarkCase::offset) {
      // A placeholder is set aside as missing, as the fit sets it aside.
      EXPECT_TRUE(r.flagged.empty());
      for (std::size_t k = 0; k < r.missing.size(); ++k)
        if (r.missing[k]) reported.push_back(static_cast<int>(k));
    } else {
      for (const SGridMark& m : r.flagged) {
        reported.push_back(m.row * 31 + m.column);
        // The mark minus its true position, within a few noise sigmas.
        const SPosition2D& t = plate.truth[static_cast<std::size_t>(m.row * 31 + m.column)];
        const SPosition2D& p = motor[static_cast<std::size_t>(m.row * 31 + m.column)];
        EXPECT_NEAR(m.residual.x, p.x - t.x, 1.5);
        EXPECT_NEAR(m.residual.y, p.y - t.y, 1.5);
      }
    }
    EXPECT_EQ(reported, c.nodes);
    // The plate scaled by 2^-990 and 2^990: the same marks, each residual
    // scaled, bit for bit.
    for (const int e : {-990, 990}) {
      Points design_scaled = plate.design, motor_scaled = motor;
      for (SPosition2D& p : design_scaled) p = {std::ldexp(p.x, e), std::ldexp(p.y, e)};
      for (SPosition2D& p : motor_scaled) p = {std::ldexp(p.x, e), std::ldexp(p.y, e)};
      SGridFitResult scaled;
      ASSERT_EQ(CheckGridMarks(design_scaled, 31, 31, {motor_scaled}, {}, scaled), 1) << e;
      EXPECT_EQ(scaled.missing, r.missing) << e;
      ASSERT_EQ(scaled.flagged.size(), r.flagged.size()) << e;
      for (std::size_t k = 0; k < r.flagged.size(); ++k) {
        EXPECT_EQ(scaled.flagged[k].row, r.flagged[k].row);
        EXPECT_EQ(scaled.flagged[k].column, r.flagged[k].column);
        EXPECT_EQ(scaled.flagged[k].residual.x, std::ldexp(r.flagged[k].residual.x, e)) << e;
        EXPECT_EQ(scaled.flagged[k].residual.y, std::ldexp(r.flagged[k].residual.y, e)) << e;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GridFit, BadMarks, ::testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Dust: many marks a few micrometres off, below the gross test's bar of
// ten floors, some side by side and on the edges. The leave-one-out test
// flags them in a few rounds, every one of them and no other, and the
// correction near them is good again.
TEST(GridFit, ManyBadMarksAreAllFlagged) {
  const Stage stage;
  const Plate plate = make_plate(stage, 61, 61, 10000.0);
  for (const unsigned seed : {31u, 32u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Points motor = measure(plate, 0.3, rng);
    std::vector<int> bad = {0, 1, 30 * 61 + 60, 40 * 61 + 20, 40 * 61 + 21, 41 * 61 + 20};
    std::uniform_int_distribution<int> pick(0, 61 * 61 - 1);
    while (bad.size() < 60) {
      const int k = pick(rng);
      if (std::find(bad.begin(), bad.end(), k) == bad.end()) bad.push_back(k);
    }
    std::sort(bad.begin(), bad.end());
    for (std::size_t b = 0; b < bad.size(); ++b) {
      const double turn = 2.0 * std::numbers::pi * static_cast<double>(b) / 60.0;
      SPosition2D& p = motor[static_cast<std::size_t>(bad[b])];
      p = {p.x + 4.0 * std::cos(turn), p.y + 4.0 * std::sin(turn)};
    }
    const SGridFitResult r = fit(plate, {motor});
    std::vector<int> reported;
    for (const SGridMark& m : r.flagged) reported.push_back(m.row * 61 + m.column);
    EXPECT_EQ(reported, bad);
    EXPECT_NEAR(r.noiseEstimate, 0.3, 0.25 * 0.3);
    for (const int k : {0, 40 * 61 + 20}) {
      const SPosition2D& d = plate.design[static_cast<std::size_t>(k)];
      const Errors near = correction_errors(stage, plate, r.fitted, d, 2.0 * plate.pitch, 8);
      EXPECT_EQ(near.failed_cells, 0);
      EXPECT_LE(near.max, 1.0) << "near node " << k;
    }
  }
}

// Many missed marks, with noise and without, some side by side and on the
// edges: the fit with its holes corrects as well as a clean plate's fit
// should, the filled marks lie near the truth, and the noise estimate
// holds. Without noise the present marks are kept to their rounding: the
// smoothing chosen with the holes is the least, as without them.
TEST(GridFit, ManyMissingMarksAreFilled) {
  Stage stage;
  stage.periodic_um = 0.5;
  stage.extent = 60 * 10000.0;
  const Plate plate = make_plate(stage, 61, 61, 10000.0);
  for (const double sigma : {0.3, 0.0}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    std::mt19937_64 rng(41);
    Points motor = measure(plate, sigma, rng);
    std::vector<int> holes = {0, 1, 60, 30 * 61 + 30, 30 * 61 + 31, 31 * 61 + 30};
    std::uniform_int_distribution<int> pick(0, 61 * 61 - 1);
    while (holes.size() < 150) {
      const int k = pick(rng);
      if (std::find(holes.begin(), holes.end(), k) == holes.end()) holes.push_back(k);
    }
    for (const int k : holes) motor[static_cast<std::size_t>(k)] = {kNaN, kNaN};
    const SGridFitResult r = fit(plate, {motor});
    EXPECT_TRUE(r.flagged.empty());
    EXPECT_EQ(std::count(r.missing.begin(), r.missing.end(), 1), 150);
    double worst_hole = 0.0, worst_kept = 0.0;
    for (std::size_t k = 0; k < motor.size(); ++k) {
      const double d =
          std::hypot(r.fitted[k].x - plate.truth[k].x, r.fitted[k].y - plate.truth[k].y);
      double& worst = r.missing[k] ? worst_hole : worst_kept;
      worst = std::max(worst, d);
    }
    if (sigma > 0.0) {
      Points raw = motor;
      // The raw marks' error with the missed ones given their truth.
      for (const int k : holes)
        raw[static_cast<std::size_t>(k)] = plate.truth[static_cast<std::size_t>(k)];
      const Errors before = correction_errors(stage, plate, raw);
      const Errors after = correction_errors(stage, plate, r.fitted);
      EXPECT_EQ(after.failed_cells, 0);
      EXPECT_LE(after.rms, 0.8 * before.rms) << "raw " << before.rms << " fitted " << after.rms;
      EXPECT_LE(worst_hole, 4.0 * sigma);
      EXPECT_NEAR(r.noiseEstimate, sigma, 0.25 * sigma);
    } else {
      EXPECT_LE(worst_kept, 1e-6);
      EXPECT_LE(worst_hole, 0.05);
      EXPECT_LT(r.noiseEstimate, 1e-3);
    }
  }
}

// Clean plates of many sizes and seeds flag nothing: the threshold grows
// with the number of marks.
TEST(GridFit, CleanPlatesFlagNothing) {
  const Stage stage;
  int flagged = 0;
  for (const int size : {4, 7, 15, 31, 45})
    for (unsigned seed = 100; seed < 110; ++seed) {
      const Plate plate = make_plate(stage, size, size, 10000.0);
      std::mt19937_64 rng(seed);
      const Points motor = measure(plate, 0.3, rng);
      const SGridFitResult r = fit(plate, {motor});
      flagged += static_cast<int>(r.flagged.size());
      EXPECT_TRUE(r.flagged.empty()) << size << " x " << size << ", seed " << seed;
      SGridFitResult gross;
      EXPECT_EQ(CheckGridMarks(plate.design, size, size, {motor}, {}, gross), 1);
      EXPECT_TRUE(gross.flagged.empty()) << size << " x " << size << ", seed " << seed;
    }
  EXPECT_EQ(flagged, 0);
}

// Repeated runs: the mean over the runs that hold each node, and the
// sample standard deviation against the noise simulated.
TEST(GridFit, RunsGiveMeanAndRepeatability) {
  const Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  std::mt19937_64 rng(21);
  std::vector<Points> runs;
  for (int run = 0; run < 4; ++run) runs.push_back(measure(plate, 0.3, rng));
  runs[2][40] = {kNaN, kNaN};                       // missed in one run: mean of three
  for (Points& run : runs) run[77] = {kNaN, kNaN};  // missed in every run
  const SGridFitResult r = fit(plate, runs);
  EXPECT_EQ(r.runs, 4);
  EXPECT_NEAR(r.repeatabilityRms, 0.3, 0.15 * 0.3);
  EXPECT_GT(r.repeatabilityMax, r.repeatabilityRms);
  EXPECT_NEAR(r.noiseEstimate, 0.15, 0.25 * 0.15);  // noise of the mean of four
  EXPECT_EQ(r.missing[77], 1);
  EXPECT_EQ(r.missing[40], 0);
  EXPECT_TRUE(std::isnan(r.mean[77].x));
  // The mean of the three runs that hold it, once aligned: within the
  // alignment's own noise of their plain mean (these runs do not drift).
  EXPECT_NEAR(r.mean[40].x, (runs[0][40].x + runs[1][40].x + runs[3][40].x) / 3.0, 0.05);
  ASSERT_EQ(r.repeatability.size(), plate.design.size());
  EXPECT_TRUE(std::isnan(r.repeatability[77].x));
  EXPECT_TRUE(r.flagged.empty());
}

// An exactly affine plate, motor = t + R(theta) diag(1 + sx, 1 + sy) design:
// the linear terms come back as built, the residual after them is
// rounding, and the fitted grid is the plate.
TEST(GridFit, AffinePlateGivesItsLinearTermsExactly) {
  const double theta = 300e-6, sx = 100e-6, sy = -50e-6;
  const SPosition2D t{1234.5, -678.25};
  Plate plate = make_plate(Stage{}, 9, 13, 5000.0);
  for (std::size_t k = 0; k < plate.design.size(); ++k) {
    const double x = plate.design[k].x * (1.0 + sx);
    const double y = plate.design[k].y * (1.0 + sy);
    plate.truth[k] = {t.x + std::cos(theta) * x - std::sin(theta) * y,
                      t.y + std::sin(theta) * x + std::cos(theta) * y};
  }
  const SGridFitResult r = fit(plate, {plate.truth});
  EXPECT_NEAR(r.linear.scaleXPpm, 100.0, 1e-6);
  EXPECT_NEAR(r.linear.scaleYPpm, -50.0, 1e-6);
  EXPECT_NEAR(r.linear.rotationUrad, 300.0, 1e-6);
  EXPECT_NEAR(r.linear.orthogonalityUrad, 0.0, 1e-6);
  EXPECT_NEAR(r.linear.offset.x, t.x, 1e-6);
  EXPECT_NEAR(r.linear.offset.y, t.y, 1e-6);
  EXPECT_LT(r.residualAfterLinearMax, 1e-6);
  for (std::size_t k = 0; k < plate.truth.size(); ++k) {
    EXPECT_NEAR(r.fitted[k].x, plate.truth[k].x, 1e-6);
    EXPECT_NEAR(r.fitted[k].y, plate.truth[k].y, 1e-6);
  }
}

// Orthogonality is positive when the motor axes close in: a y axis leaning
// towards +x makes the angle between the axes smaller than 90 degrees.
TEST(GridFit, OrthogonalitySign) {
  Stage stage;
  stage.bow_um = 0.0;
  stage.scale_x_ppm = stage.scale_y_ppm = 0.0;
  stage.squareness_urad = 40.0;
  const Plate plate = make_plate(stage, 5, 5, 1000.0);
  const SGridFitResult r = fit(plate, {plate.truth});
  EXPECT_NEAR(r.linear.orthogonalityUrad, 40.0, 1e-3);
  EXPECT_NEAR(r.linear.rotationUrad, 0.0, 1e-6);
}

// A plate mounted 0.5 degrees off and moved: with removeMounting the
// design grid moves into the stage's frame, and a fit against it has
// neither offset nor rotation, while scale and squareness stay.
TEST(GridFit, RemoveMountingLeavesOnlyTheStage) {
  Stage stage;
  stage.rotation_urad = 0.5 * std::numbers::pi / 180.0 * 1e6;
  stage.offset = {2500.0, -1800.0};
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  std::mt19937_64 rng(5);
  const Points motor = measure(plate, 0.3, rng);
  SGridFitOptions options;
  options.removeMounting = true;
  const SGridFitResult r = fit(plate, {motor}, options);
  ASSERT_EQ(r.movedDesign.size(), plate.design.size());
  EXPECT_NEAR(r.linear.rotationUrad, stage.rotation_urad, 1.0);

  Plate moved = plate;
  moved.design = r.movedDesign;
  const SGridFitResult again = fit(moved, {r.fitted});
  EXPECT_NEAR(again.linear.offset.x, 0.0, 1e-6);
  EXPECT_NEAR(again.linear.offset.y, 0.0, 1e-6);
  EXPECT_NEAR(again.linear.rotationUrad, 0.0, 1e-6);
  // Against the linear terms of the same stage measured with the plate
  // mounted square (the noise's share: well under 0.5 ppm and 1 urad).
  Stage square = stage;
  square.rotation_urad = 0.0;
  square.offset = {0.0, 0.0};
  const SGridLinearTerms truth = true_linear_terms(make_plate(square, 31, 31, 10000.0));
  EXPECT_NEAR(again.linear.scaleXPpm, truth.scaleXPpm, 0.5);
  EXPECT_NEAR(again.linear.scaleYPpm, truth.scaleYPpm, 0.5);
  EXPECT_NEAR(again.linear.orthogonalityUrad, truth.orthogonalityUrad, 1.0);
  // What is left between the pair is the stage's own error: microns, not
  // the millimetres the mounting gave.
  double largest = 0.0;
  for (std::size_t k = 0; k < motor.size(); ++k)
    largest = std::max(
        largest, std::hypot(r.fitted[k].x - moved.design[k].x, r.fitted[k].y - moved.design[k].y));
  EXPECT_LT(largest, 20.0);
}

// Options that keep the marks: smoothing off leaves every mark as
// measured and still fills holes; fill off leaves them NaN.
TEST(GridFit, SmoothingOffAndFillOff) {
  const Stage stage;
  const Plate plate = make_plate(stage, 15, 15, 10000.0);
  std::mt19937_64 rng(8);
  Points motor = measure(plate, 0.3, rng);
  motor[100] = {kNaN, kNaN};
  SGridFitOptions off;
  off.smoothing = 0.0;
  const SGridFitResult r = fit(plate, {motor}, off);
  for (std::size_t k = 0; k < motor.size(); ++k) {
    if (k == 100) continue;
    EXPECT_EQ(r.fitted[k].x, motor[k].x);
    EXPECT_EQ(r.fitted[k].y, motor[k].y);
  }
  EXPECT_NEAR(r.fitted[100].x, plate.truth[100].x, 2.0);
  EXPECT_NEAR(r.fitted[100].y, plate.truth[100].y, 2.0);

  SGridFitOptions no_fill;
  no_fill.fill = false;
  const SGridFitResult holes = fit(plate, {motor}, no_fill);
  EXPECT_TRUE(std::isnan(holes.fitted[100].x));
  EXPECT_TRUE(std::isfinite(holes.fitted[99].x));
}

// A mark's floor: a residual shorter than it is never flagged.
TEST(GridFit, FloorKeepsSmallResiduals) {
  const Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  std::mt19937_64 rng(9);
  Points motor = measure(plate, 0.3, rng);
  motor[500].x += 25.0;
  SGridFitOptions high;
  high.floor = 30.0;
  EXPECT_TRUE(fit(plate, {motor}, high).flagged.empty());
  // A zero floor still ignores rounding: an exact plate flags nothing.
  SGridFitOptions zero;
  zero.floor = 0.0;
  EXPECT_TRUE(fit(plate, {plate.truth}, zero).flagged.empty());
  SGridFitOptions never;
  never.outlierSigma = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(fit(plate, {motor}, never).flagged.empty());
  EXPECT_EQ(fit(plate, {motor}).flagged.size(), 1u);
}

struct ErrorCase {
  const char* name;
  int rows, columns;
  int runs;            // motor grids given
  int run_size_delta;  // added to a run's size
  bool nan_design;
  double outlier, smoothing, floor;
  int missing_marks;  // marks made NaN, from the first
  int error;
};

const ErrorCase kErrorCases[] = {
    {"no_runs", 3, 3, 0, 0, false, 5.0, -1.0, kNaN, 0, kGridFitNoRuns},
    {"one_row", 1, 5, 1, 0, false, 5.0, -1.0, kNaN, 0, kGridFitBadSize},
    {"run_too_short", 3, 3, 1, -1, false, 5.0, -1.0, kNaN, 0, kGridFitBadSize},
    {"nan_design", 3, 3, 1, 0, true, 5.0, -1.0, kNaN, 0, kGridFitBadDesign},
    {"nan_outlier_option", 3, 3, 1, 0, false, kNaN, -1.0, kNaN, 0, kGridFitBadOptions},
    {"negative_floor", 3, 3, 1, 0, false, 5.0, -1.0, -1.0, 0, kGridFitBadOptions},
    {"infinite_smoothing", 3, 3, 1, 0, false, 5.0, 1.0 / 0.0, kNaN, 0, kGridFitBadOptions},
    {"all_missing", 3, 3, 1, 0, false, 5.0, -1.0, kNaN, 9, kGridFitTooFewMarks},
    {"two_left", 3, 3, 1, 0, false, 5.0, -1.0, kNaN, 7, kGridFitTooFewMarks},
    {"one_cell", 2, 2, 1, 0, false, 5.0, -1.0, kNaN, 0, kGridFitOk},
    {"one_cell_one_missing", 2, 2, 1, 0, false, 5.0, -1.0, kNaN, 1, kGridFitOk},
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class FitErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FitErrors, AreReportedByCode) {
  const ErrorCase& c = GetParam();
  Points design;
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.columns; ++j) design.push_back({j * 10.0, i * 10.0});
  if (c.nan_design) design[1].x = kNaN;
  Points motor = design;
  for (SPosition2D& p : motor) p = {p.x * 1.001 + 0.5, p.y * 0.999 - 0.5};
  for (int k = 0; k < c.missing_marks; ++k) motor[static_cast<std::size_t>(k)] = {kNaN, kNaN};
  if (c.run_size_delta < 0) motor.pop_back();
  std::vector<Points> runs(static_cast<std::size_t>(c.runs), motor);
  SGridFitOptions options;
  options.outlierSigma = c.outlier;
  options.smoothing = c.smoothing;
  options.floor = c.floor;
  SGridFitResult r;
  r.rows = 99;
  // The gross-error check refuses the same input, but fits nothing and so
  // needs no marks.
  SGridFitResult gross;
  const int check_error = c.error == kGridFitTooFewMarks ? kGridFitOk : c.error;
  EXPECT_EQ(CheckGridMarks(design, c.rows, c.columns, runs, options, gross),
            check_error == kGridFitOk ? 1 : 0);
  EXPECT_EQ(gross.error, check_error);
  EXPECT_TRUE(gross.flagged.empty());
  EXPECT_EQ(FitGrid(design, c.rows, c.columns, runs, options, r), c.error == kGridFitOk ? 1 : 0);
  EXPECT_EQ(r.error, c.error) << GridFitErrorText(r.error);
  EXPECT_NE(std::string(GridFitErrorText(r.error)), "unknown error");
  if (c.error != kGridFitOk) {
    EXPECT_EQ(r.rows, 0);
    EXPECT_TRUE(r.fitted.empty());
  } else {
    ASSERT_EQ(r.fitted.size(), design.size());
    for (std::size_t k = 0; k < design.size(); ++k) {
      EXPECT_NEAR(r.fitted[k].x, design[k].x * 1.001 + 0.5, 1e-9);
      EXPECT_NEAR(r.fitted[k].y, design[k].y * 0.999 - 0.5, 1e-9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GridFit, FitErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
