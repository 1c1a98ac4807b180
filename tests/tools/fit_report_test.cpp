// The grid-fit report shared by the tool and the Python module: the edge
// step of the forward correction and the report's JSON text.
#include "fit_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "synthetic_plate.h"

namespace {

using motorcal::tool::BetweenNodes;
using motorcal::tool::EdgeSteps;
using motorcal::tool::fit_between_nodes;
using motorcal::tool::fit_edge_steps;
using motorcal::tool::fit_report_json;
using motorcal::tool::forward_edge_step;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// rows x columns at unit pitch, row-major, (x, y) = (column, row).
std::vector<SPosition2D> lattice(int rows, int columns) {
  std::vector<SPosition2D> points;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) points.push_back({double(j), double(i)});
  return points;
}

// ------------------------------------------------------------ edge step

// An affine motor grid: every cell has the same transform, so the cells
// agree along their edges up to rounding (grid units, coordinates <= 40).
TEST(ForwardEdgeStep, AffineGridHasNoStep) {
  const std::vector<SPosition2D> design = lattice(5, 6);
  std::vector<SPosition2D> motor;
  for (const SPosition2D& d : design)
    motor.push_back({3.0 + 2.0 * d.x + 0.5 * d.y, -1.0 + 0.25 * d.x + 3.0 * d.y});
  EXPECT_LE(forward_edge_step(design, motor, 5, 6), 1e-12);
}

// Two cells side by side, design x 0, 1, 2 and y 0, 1; the left cell's
// motor corners are its design corners (identity), the right cell's corner
// (2, 1) is measured at (3, 1). Worked out by hand: the right cell's forward
// transform maps the shared edge's motor point (1, t) to (1, 2t / (1 + t)),
// the left one to (1, t); the distance t (1 - t) / (1 + t) over the samples
// t = k / 16, k = 1..15, is largest at k = 7: 63 / 368.
TEST(ForwardEdgeStep, KinkedEdgeByHand) {
  const std::vector<SPosition2D> design = lattice(2, 3);
  std::vector<SPosition2D> motor = design;
  motor[5] = {3.0, 1.0};
  EXPECT_NEAR(forward_edge_step(design, motor, 2, 3), 63.0 / 368.0, 1e-14);
  // The same along a shared edge between rows: transpose everything.
  std::vector<SPosition2D> design_t, motor_t;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 2; ++i) {
      const SPosition2D d = design[static_cast<std::size_t>(i * 3 + j)];
      const SPosition2D m = motor[static_cast<std::size_t>(i * 3 + j)];
      design_t.push_back({d.y, d.x});
      motor_t.push_back({m.y, m.x});
    }
  EXPECT_NEAR(forward_edge_step(design_t, motor_t, 3, 2), 63.0 / 368.0, 1e-14);
}

TEST(ForwardEdgeStep, OneCellIsZero) {
  EXPECT_EQ(forward_edge_step(lattice(2, 2), lattice(2, 2), 2, 2), 0.0);
}

// A missing (NaN) node fails its cells; the edges between the cells left
// still count, and none left gives NaN.
TEST(ForwardEdgeStep, FailedCellsAreLeftOut) {
  const std::vector<SPosition2D> design = lattice(2, 3);
  std::vector<SPosition2D> motor = design;
  motor[5] = {3.0, 1.0};
  motor[0] = {kNaN, kNaN};  // fails the left cell: no shared edge is left
  EXPECT_TRUE(std::isnan(forward_edge_step(design, motor, 2, 3)));

  const std::vector<SPosition2D> design3 = lattice(3, 3);
  std::vector<SPosition2D> motor3 = design3;
  motor3[8] = {kNaN, kNaN};      // fails cell (1, 1) only
  motor3[2] = {2.0 + 1.0, 0.0};  // bends the edge between cells (0, 0) and (0, 1)
  EXPECT_GT(forward_edge_step(design3, motor3, 3, 3), 0.01);
  motor3[2] = design3[2];
  EXPECT_LE(forward_edge_step(design3, motor3, 3, 3), 1e-15);
}

TEST(ForwardEdgeStep, SizeMismatchIsNaN) {
  EXPECT_TRUE(std::isnan(forward_edge_step(lattice(3, 3), lattice(2, 3), 3, 3)));
  EXPECT_TRUE(std::isnan(forward_edge_step(lattice(1, 3), lattice(1, 3), 1, 3)));
}

TEST(FitEdgeSteps, RawFromMeanFittedFromFitted) {
  SGridFitResult fit;
  fit.rows = 2;
  fit.columns = 3;
  fit.mean = lattice(2, 3);
  fit.mean[5] = {3.0, 1.0};
  fit.fitted = lattice(2, 3);
  const EdgeSteps steps = fit_edge_steps(lattice(2, 3), fit);
  EXPECT_NEAR(steps.raw, 63.0 / 368.0, 1e-14);
  EXPECT_LE(steps.fitted, 1e-15);
  // A failed fit holds no grids.
  const EdgeSteps none = fit_edge_steps(lattice(2, 3), SGridFitResult{});
  EXPECT_TRUE(std::isnan(none.raw));
  EXPECT_TRUE(std::isnan(none.fitted));
}

// ------------------------------------------------------------ JSON

// Every field set by hand to a value whose shortest digits are known
// (std::to_chars picks the shorter of fixed and scientific: 5e-04).
SGridFitResult hand_result() {
  SGridFitResult fit;
  fit.rows = 2;
  fit.columns = 3;
  fit.runs = 1;
  fit.missing = {0, 0, 1, 0, 0, 0};
  fit.flagged = {{1, 0, {0.5, -0.25}}};
  fit.linear.offset = {1.5, -2.0};
  fit.linear.rotationUrad = 0.1;
  fit.linear.scaleXPpm = 100.0;
  fit.linear.scaleYPpm = -12.5;
  fit.linear.orthogonalityUrad = 15.0;
  fit.residualAfterLinearMax = 0.003;
  fit.residualAfterLinearRms = 0.001;
  fit.smoothing[0] = 1e-05;
  fit.smoothing[1] = 2.0;
  fit.smoothing[2] = 0.0;
  fit.smoothing[3] = 1e300;
  fit.effectiveParameters[0] = 5.5;
  fit.effectiveParameters[1] = 6.0;
  fit.fitResidualRms = 0.0005;
  fit.noiseEstimate = kNaN;
  fit.outlierThreshold = 5.0;
  fit.floor = 0.001;
  return fit;
}

TEST(FitReportJson, OneRunExactText) {
  BetweenNodes between;
  between.rms = 0.125;
  between.max = kInf;
  EXPECT_EQ(fit_report_json(hand_result(), {0.25, -kInf}, between),
            "{\n"
            "  \"rows\": 2,\n"
            "  \"columns\": 3,\n"
            "  \"runs\": 1,\n"
            "  \"missing\": [[0, 2]],\n"
            "  \"flagged\": [{\"row\": 1, \"column\": 0, \"residual\": [0.5, -0.25]}],\n"
            "  \"flagged_readings\": [],\n"
            "  \"missing_readings\": [],\n"
            "  \"placeholders\": [],\n"
            "  \"linear\": {\"offset\": [1.5, -2], \"rotation_urad\": 0.1, \"scale_x_ppm\": 100, "
            "\"scale_y_ppm\": -12.5, \"orthogonality_urad\": 15},\n"
            "  \"residual_after_linear\": {\"max\": 0.003, \"rms\": 0.001},\n"
            "  \"fit\": {\"smoothing\": {\"dx\": [1e-05, 2], \"dy\": [0, 1e+300]}, "
            "\"effective_parameters\": [5.5, 6], \"residual_rms\": 5e-04},\n"
            "  \"noise_estimate\": null,\n"
            "  \"repeatability\": null,\n"
            "  \"run_drift\": [],\n"
            "  \"edge_step\": {\"raw\": 0.25, \"fitted\": null},\n"
            "  \"between_nodes\": {\"rms\": 0.125, \"max\": null},\n"
            "  \"outlier_threshold\": 5,\n"
            "  \"floor\": 0.001\n"
            "}");
}

TEST(FitReportJson, SeveralRunsPerNode) {
  SGridFitResult fit = hand_result();
  fit.runs = 2;
  fit.missing.assign(6, 0);
  fit.flagged.clear();
  fit.repeatability = {{0.5, 0.25}, {0.0, 0.0}, {kNaN, kNaN}, {1.0, 2.0}, {0.0, 0.0}, {0.0, 0.0}};
  fit.repeatabilityMax = 2.0;
  fit.repeatabilityRms = 0.75;
  // Readings by run, counted from 1; a flagged one with its residual.
  fit.flaggedReadings = {{1, 0, 2, {4.0, -0.5}}};
  fit.missingReadings = {{0, 1, 1, {kNaN, kNaN}}};
  fit.placeholders = fit.missingReadings;
  fit.runDrift = {{{0.001, -0.002}, 1.5}, {{-0.001, 0.002}, -1.5}};
  const std::string text = fit_report_json(fit, {0.0, 0.0});
  EXPECT_NE(text.find("\n  \"missing\": [],\n  \"flagged\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"repeatability\": {\"max\": 2, \"rms\": 0.75, \"per_node\": [[0.5, "
                      "0.25], [0, 0], [null, null], [1, 2], [0, 0], [0, 0]]},\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  \"flagged_readings\": [{\"run\": 2, \"row\": 0, \"column\": 2, "
                      "\"residual\": [4, -0.5]}],\n  \"missing_readings\": [{\"run\": 1, \"row\": "
                      "1, \"column\": 1}],\n  \"placeholders\": [{\"run\": 1, \"row\": 1, "
                      "\"column\": 1}],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  \"run_drift\": [{\"run\": 1, \"offset\": [0.001, -0.002], "
                      "\"rotation_urad\": 1.5}, {\"run\": 2, \"offset\": [-0.001, 0.002], "
                      "\"rotation_urad\": -1.5}],\n"),
            std::string::npos)
      << text;
}

// Shortest digits that read back exactly.
TEST(FitReportJson, NumbersRoundTrip) {
  SGridFitResult fit = hand_result();
  fit.floor = 0.1 + 0.2;
  const std::string text = fit_report_json(fit, {});
  EXPECT_NE(text.find("\"floor\": 0.30000000000000004\n"), std::string::npos) << text;
}

// ------------------------------------------------------------ between nodes

// The advised refinement judged by calibrations: on a 13 x 13 plate at
// 10 mm with a lead-screw error and 0.2 um noise, the backward correction
// of a calibration refined K times against one refined 16 times (as good as
// the model) at random points. The advised K brings that gap under a tenth
// of the noise estimate and K - 1 does not; a bowed plate needs none; an
// affine plate follows the model to rounding.

struct AdviceCase {
  const char* name;
  double periodic_um;
  double bow_um;
  double noise_um;
  bool refine;  // a K > 1 advised
};

const AdviceCase kAdviceCases[] = {
    {"lead_screw", 0.5, 3.0, 0.2, true},
    {"lead_screw_quiet", 0.5, 3.0, 0.05, true},
    {"bowed", 0.0, 1.0, 0.2, false},
};

void PrintTo(const AdviceCase& c, std::ostream* os) { *os << c.name; }

class BetweenNodesAdvice : public ::testing::TestWithParam<AdviceCase> {};

SGridFitResult fit_plate(const motorcal::test::Plate& plate, const motorcal::test::Points& motor,
                         int refine) {
  SGridFitOptions options;
  options.refine = refine;
  SGridFitResult r;
  EXPECT_EQ(FitGrid(plate.design, plate.rows, plate.columns, {motor}, options, r), 1);
  return r;
}

void calibrate_refined(CMotorCalibrator& cal, const motorcal::test::Plate& plate,
                       const SGridFitResult& r) {
  const bool refined = r.refinedRows > 0;
  const int rows = refined ? r.refinedRows : plate.rows;
  const int columns = refined ? r.refinedColumns : plate.columns;
  cal.SetDesignPosition(std::vector<double>(static_cast<std::size_t>(rows), 0.0),
                        std::vector<double>(static_cast<std::size_t>(columns), 0.0));
  cal.SetDesignPosition(refined ? r.refinedDesign : plate.design);
  cal.SetMotorPosition(refined ? r.refinedFitted : r.fitted);
  EXPECT_EQ(cal.CalculateCoefficient(), 0);
}

// RMS distance between the backward corrections of the plate's fit refined
// k times and refined 16 times, at random design points (seed fixed).
double gap_to_fine(const motorcal::test::Plate& plate, const motorcal::test::Points& motor, int k) {
  CMotorCalibrator coarse, fine;
  calibrate_refined(coarse, plate, fit_plate(plate, motor, k));
  calibrate_refined(fine, plate, fit_plate(plate, motor, 16));
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.01, plate.columns - 1.01);
  double sum = 0.0;
  constexpr int kPoints = 3000;
  for (int n = 0; n < kPoints; ++n) {
    const double x = u(rng) * plate.pitch, y = u(rng) * plate.pitch;
    double x0 = x, y0 = y, x1 = x, y1 = y;
    EXPECT_EQ(coarse.BCalibratePosition(x0, y0), 1);
    EXPECT_EQ(fine.BCalibratePosition(x1, y1), 1);
    sum += (x0 - x1) * (x0 - x1) + (y0 - y1) * (y0 - y1);
  }
  return std::sqrt(sum / kPoints);
}

TEST_P(BetweenNodesAdvice, AdvisedRefinementIsTheFirstUnderATenthOfTheNoise) {
  const AdviceCase& c = GetParam();
  motorcal::test::Stage stage;
  stage.periodic_um = c.periodic_um;
  stage.bow_um = c.bow_um;
  stage.period = 30000.0;  // 3 pitches
  stage.extent = 120000.0;
  const motorcal::test::Plate plate = motorcal::test::make_plate(stage, 13, 13, 10000.0);
  std::mt19937_64 rng(3);
  const motorcal::test::Points motor = motorcal::test::measure(plate, c.noise_um, rng);
  const SGridFitResult r = fit_plate(plate, motor, 1);
  EXPECT_NEAR(r.noiseEstimate, c.noise_um, 0.3 * c.noise_um);
  const BetweenNodes between = fit_between_nodes(plate.design, r, true);
  EXPECT_FALSE(between.rounding);
  const double target = r.noiseEstimate / 10.0;
  if (!c.refine) {
    EXPECT_EQ(between.refine, 1);
    EXPECT_LT(gap_to_fine(plate, motor, 1), 1.3 * target);
    return;
  }
  ASSERT_GT(between.refine, 1);
  ASSERT_LT(between.refine, 16);
  EXPECT_LT(between.refined_rms, target);
  EXPECT_LT(gap_to_fine(plate, motor, between.refine), 1.3 * target) << between.refine;
  EXPECT_GT(gap_to_fine(plate, motor, between.refine - 1), 0.7 * target) << between.refine;
  // Without advice only the figure itself.
  const BetweenNodes plain = fit_between_nodes(plate.design, r, false);
  EXPECT_EQ(plain.rms, between.rms);
  EXPECT_EQ(plain.refine, 0);
}

INSTANTIATE_TEST_SUITE_P(FitReport, BetweenNodesAdvice, ::testing::ValuesIn(kAdviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BetweenNodesAdvice, AffineGridFollowsTheModelToRounding) {
  const std::vector<SPosition2D> design = [] {
    std::vector<SPosition2D> d = lattice(7, 7);
    for (SPosition2D& p : d) p = {p.x * 10000.0, p.y * 10000.0};
    return d;
  }();
  std::vector<SPosition2D> motor;
  for (const SPosition2D& d : design)
    motor.push_back({1.5 + d.x * (1 + 100e-6) + 20e-6 * d.y, -2.0 + d.y * (1 - 50e-6)});
  SGridFitResult r;
  ASSERT_EQ(FitGrid(design, 7, 7, {motor}, SGridFitOptions{}, r), 1);
  const BetweenNodes between = fit_between_nodes(design, r, true);
  EXPECT_LE(between.rms, 1e-9);
  EXPECT_EQ(between.refine, 1);
  EXPECT_TRUE(between.rounding);
}

// ------------------------------------------------------------ self-calibration

// A refusal in one line: the error, the view at fault and what fits; or
// the memory a plate would need.
TEST(SelfCalFailureText, NamesTheViewOrTheMemory) {
  SSelfCalResult r;
  r.error = kSelfCalViewMismatch;
  r.errorView = 1;
  r.errorDetail = "its marks fit a turn of 0 degrees, not 90";
  const std::vector<std::string> labels{"the placed view a.grid", "the turned view b.grid"};
  EXPECT_EQ(motorcal::tool::selfcal_failure_text(r, labels),
            std::string(SelfCalErrorText(kSelfCalViewMismatch)) +
                ": the turned view b.grid, its marks fit a turn of 0 degrees, not 90");
  r = SSelfCalResult{};
  r.error = kSelfCalDegenerate;
  r.errorDetail = "no view is moved against the others";
  EXPECT_EQ(motorcal::tool::selfcal_failure_text(r, labels),
            std::string(SelfCalErrorText(kSelfCalDegenerate)) +
                ": no view is moved against the others");
  r = SSelfCalResult{};
  r.error = kSelfCalTooLarge;
  r.memoryNeeded = 3.25 * 1024.0 * 1024.0 * 1024.0;
  EXPECT_EQ(motorcal::tool::selfcal_failure_text(r, labels),
            "the plate needs more memory than this machine has: it would need about 3.3 GiB");
  EXPECT_EQ(motorcal::tool::selfcal_view_names(true, false, true, 2),
            (std::vector<std::string>{"placed", "moved", "view 1", "view 2"}));
}

}  // namespace
