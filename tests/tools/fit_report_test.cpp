// The grid-fit report shared by the tool and the Python module: the edge
// step of the forward correction and the report's JSON text.
#include "fit_report.h"
#include "fit_plot.h"
#include "report_html.h"
#include "report_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <regex>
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
            "  \"unit\": \"grid units\",\n"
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
  EXPECT_EQ(
      motorcal::tool::selfcal_failure_text(r, labels),
      std::string(SelfCalErrorText(kSelfCalDegenerate)) + ": no view is moved against the others");
  r = SSelfCalResult{};
  r.error = kSelfCalTooLarge;
  r.memoryNeeded = 3.25 * 1024.0 * 1024.0 * 1024.0;
  EXPECT_EQ(motorcal::tool::selfcal_failure_text(r, labels),
            "the plate needs more memory than this machine has: it would need about 3.3 GiB");
  EXPECT_EQ(motorcal::tool::selfcal_view_names(true, false, true, 2),
            (std::vector<std::string>{"placed", "moved", "view 1", "view 2"}));
}

}  // namespace

// ------------------------------------------------------------ units

namespace {
using namespace motorcal::tool;  // NOLINT(google-build-using-namespace)

TEST(ReportUnits, ShownNamesAndJson) {
  EXPECT_EQ(unit_shown(""), "grid units");
  EXPECT_EQ(unit_shown("um"), "\xC2\xB5m");
  EXPECT_EQ(unit_shown("mm"), "mm");
  EXPECT_EQ(unit_suffix(""), "");
  EXPECT_EQ(unit_suffix("um"), " \xC2\xB5m");
  const std::string json = fit_report_json(hand_result(), {0.25, 0.0}, {}, "in\"ch\\");
  EXPECT_NE(json.find("\n  \"unit\": \"in\\\"ch\\\\\",\n"), std::string::npos) << json;
}

// A scale term beyond 10 % names the units' mismatch, with the factor a
// person would say; within it, nothing.
TEST(ReportUnits, MismatchNamesTheFactor) {
  SGridLinearTerms linear;
  const std::string prefix =
      "the design and the marks look like different units: the marks are about ";
  const struct {
    double sx, sy;
    std::string text;
  } cases[] = {
      {9.99027e8, 9.98989e8, prefix + "1000 times the design"},  // mm design, um marks
      {-999000.0, -999000.0, prefix + "1/1000 of the design"},   // um design, mm marks
      {2.54e6 - 1e6, 2.54e6 - 1e6, prefix + "2.54 times the design"},
      {15.0, -8.0, ""},
      {99999.0, -99999.0, ""},
      {std::nan(""), 0.0, ""},
  };
  for (const auto& c : cases) {
    linear.scaleXPpm = c.sx;
    linear.scaleYPpm = c.sy;
    EXPECT_EQ(unit_mismatch_text(linear), c.text) << c.sx;
  }
}

// ------------------------------------------------------------ pictures

// The PNG's chunks carry their CRC-32 (IEND's is the well-known ae426082)
// and the stored zlib stream its Adler-32 over the filtered rows.
TEST(FitPlot, PngIsWellFormed) {
  const std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  const std::string png = png_image(rgb, 2, 2);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  // IDAT: 2 rows of 1 + 6 bytes in one final stored block.
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  EXPECT_EQ(png.substr(idat + 4, 7), std::string("\x78\x01\x01\x0e\x00\xf1\xff", 7));
  EXPECT_EQ(base64("Man"), "TWFu");
  EXPECT_EQ(base64("Ma"), "TWE=");
  EXPECT_EQ(base64("M"), "TQ==");
}

// A design of no extent is refused in words; a plate of zero residuals is
// drawn, as a plain picture.
TEST(FitPlot, DegenerateDesignRefusedZeroResidualsDrawn) {
  SGridFitResult fit;
  fit.rows = 3;
  fit.columns = 3;
  fit.pitch = 0.0;
  std::vector<SPosition2D> design(9, SPosition2D{1.0, 1.0});
  fit.mean = design;
  fit.fitted = design;
  fit.missing.assign(9, 0);
  FitPlot plot = fit_plot_svg(design, fit, "t", "", true);
  EXPECT_TRUE(plot.svg.empty());
  EXPECT_NE(plot.error.find("no extent"), std::string::npos);
  for (int k = 0; k < 9; ++k)
    design[static_cast<std::size_t>(k)] = {10.0 * (k % 3), 10.0 * (k / 3)};
  fit.pitch = 10.0;
  fit.mean = design;
  fit.fitted = design;
  fit.linear = SGridLinearTerms{};
  plot = fit_plot_svg(design, fit, std::string(500, 'x'), "mm", false);
  ASSERT_FALSE(plot.svg.empty()) << plot.error;
  EXPECT_EQ(plot.svg.rfind("<svg ", 0), 0u);                           // inline: no XML declaration
  EXPECT_NE(plot.svg.find("\xE2\x80\xA6</text>"), std::string::npos);  // the long title cut
  EXPECT_LT(plot.svg.size(), 100000u);
}

// One row, all residuals NaN, every mark at one point: each a plain picture
// of bounded size, never an endless one.
TEST(FitPlot, DegenerateMarksDrawBoundedPictures) {
  for (const int rows : {1, 4}) {
    const int cols = 6;
    const auto n = static_cast<std::size_t>(rows * cols);
    std::vector<SPosition2D> design;
    for (int k = 0; k < rows * cols; ++k) design.push_back({5.0 * (k % cols), 5.0 * (k / cols)});
    SGridFitResult fit;
    fit.rows = rows;
    fit.columns = cols;
    fit.pitch = 5.0;
    fit.missing.assign(n, 0);
    for (const bool one_point : {false, true}) {
      fit.mean.assign(n, one_point ? SPosition2D{2.0, 2.0} : SPosition2D{kNaN, kNaN});
      fit.fitted = one_point ? fit.mean : design;
      const FitPlot plot = fit_plot_svg(design, fit, "t", "um", true);
      ASSERT_FALSE(plot.svg.empty()) << rows << " " << one_point << ": " << plot.error;
      EXPECT_LT(plot.svg.size(), 100000u) << rows << " " << one_point;
      EXPECT_NE(plot.svg.find("</svg>\n"), std::string::npos);
    }
  }
}

// The x axis's tick labels stand side by side: wide labels (large or far
// off coordinates) take a coarser step, never overlap.
TEST(FitPlot, TickLabelsAlongXDoNotOverlap) {
  const std::regex tick(
      "stroke=\"#333\"/><text x=\"([^\"]+)\" y=\"([^\"]+)\" text-anchor=\"middle\">([^<]+)<");
  for (const auto& [pitch, origin] : std::vector<std::pair<double, double>>{
           {10000.0, 0.0}, {1.0, 0.0}, {0.001, 0.0}, {5.0, 123456.0}, {1e6, -3e7}}) {
    const int side = 21;
    std::vector<SPosition2D> design;
    for (int k = 0; k < side * side; ++k)
      design.push_back({origin + pitch * (k % side), origin + pitch * (k / side)});
    SGridFitResult fit;
    fit.rows = fit.columns = side;
    fit.pitch = pitch;
    fit.missing.assign(design.size(), 0);
    fit.mean = design;
    fit.fitted = design;
    const FitPlot plot = fit_plot_svg(design, fit, "t", "um", true);
    ASSERT_FALSE(plot.svg.empty()) << plot.error;
    std::map<std::string, std::vector<std::pair<double, std::size_t>>> rows;  // by y
    for (auto it = std::sregex_iterator(plot.svg.begin(), plot.svg.end(), tick);
         it != std::sregex_iterator(); ++it)
      rows[(*it)[2]].push_back({std::stod((*it)[1]), (*it)[3].length()});
    ASSERT_FALSE(rows.empty()) << pitch;
    for (const auto& [y, labels] : rows) {
      EXPECT_GE(labels.size(), 2u) << pitch << " " << origin;
      for (std::size_t k = 1; k < labels.size(); ++k)
        EXPECT_GE(labels[k].first - labels[k - 1].first,
                  6.5 * static_cast<double>(labels[k].second + labels[k - 1].second) / 2.0)
            << pitch << " " << origin << ": ticks " << k - 1 << " and " << k;
    }
  }
}

// More missing marks than can be crossed one by one: none is crossed (some
// crossed would look like the rest were there); the no-mark colour shows
// them, and the legend says so.
TEST(FitPlot, ManyMissingMarksNotCrossed) {
  for (const int side : {20, 21}) {
    const auto n = static_cast<std::size_t>(side * side);
    std::vector<SPosition2D> design;
    for (int k = 0; k < side * side; ++k) design.push_back({1.0 * (k % side), 1.0 * (k / side)});
    SGridFitResult fit;
    fit.rows = fit.columns = side;
    fit.pitch = 1.0;
    fit.missing.assign(n, 1);
    fit.mean.assign(n, SPosition2D{kNaN, kNaN});
    fit.fitted = design;
    const FitPlot plot = fit_plot_svg(design, fit, "t", "", true);
    ASSERT_FALSE(plot.svg.empty()) << plot.error;
    const std::string count = std::to_string(n) + " missing marks";
    const bool crosses = plot.svg.find("stroke-width=\"1.6\"") != std::string::npos;
    if (side == 20) {  // 400: each crossed
      EXPECT_NE(plot.svg.find("crossed: " + count + "<"), std::string::npos);
      EXPECT_TRUE(crosses);
    } else {
      EXPECT_NE(plot.svg.find("; " + count + " in the no-mark colour<"), std::string::npos);
      EXPECT_FALSE(crosses);
    }
  }
}

// ------------------------------------------------------------ page

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page carries the JSON verbatim and shows the members it knows when
// they are there (added by other parts of the report), listing any other
// as it is; without them it shows no verdict and no such rows.
TEST(ReportPage, ShowsMembersWhenPresent) {
  const SGridFitResult fit = hand_result();
  std::vector<SPosition2D> design;
  for (int k = 0; k < 6; ++k) design.push_back({10.0 * (k % 3), 10.0 * (k / 3)});
  const ReportNames names{"d.grid", {"m.grid"}, "um", ""};
  const std::string plain = fit_report_json(fit, {0.25, 0.0}, {}, "um");
  const std::string page = fit_report_html(design, fit, names, plain);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(
      page.find("<script type=\"application/json\" id=\"motorcal-report\">" + plain + "</script>"),
      std::string::npos);
  EXPECT_EQ(count_of(page, "<script"), 1u);
  EXPECT_NE(page.find(">Linear terms<"), std::string::npos);
  EXPECT_NE(page.find("<td>1</td><td>0</td><td>0.5, \xE2\x88\x92"
                      "0.25 </td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("PASS"), std::string::npos);
  EXPECT_EQ(page.find("FAIL"), std::string::npos);
  EXPECT_EQ(page.find("between the nodes"), std::string::npos);
  EXPECT_EQ(page.find("Further figures"), std::string::npos);

  // Members the report may hold filled in (the fit of one run leaves its
  // lists of readings empty), and members it may gain added.
  std::string more = plain;
  const auto fill = [&](const std::string& empty, const std::string& full) {
    const std::size_t at = more.find(empty);
    if (at != std::string::npos) more.replace(at, empty.size(), full);
    return at != std::string::npos;
  };
  const std::string readings = "[{\"run\": 2, \"row\": 0, \"column\": 1, \"residual\": [4, -1]}]";
  const std::string drift = "[{\"run\": 1, \"offset\": [0.5, 0], \"rotation_urad\": 3}]";
  std::string added;
  if (!fill("\"flagged_readings\": []", "\"flagged_readings\": " + readings))
    added += "  \"flagged_readings\": " + readings + ",\n";
  if (!fill("\"run_drift\": []", "\"run_drift\": " + drift))
    added += "  \"run_drift\": " + drift + ",\n";
  const std::string between = "{\"rms\": 0.02, \"max\": 0.07}";
  if (!fill("\"between_nodes\": {\"rms\": null, \"max\": null}", "\"between_nodes\": " + between))
    added += "  \"between_nodes\": " + between + ",\n";
  more = more.substr(0, more.size() - 2) + ",\n" + added +
         "  \"tolerance\": {\"limit\": 2, \"largest\": 3.5, \"at\": [1, 2], \"pass\": false},\n"
         "  \"plate_uncertainty\": {\"rms\": 0.01, \"max\": 0.03, \"per_node\": []},\n"
         "  \"novel\": {\"a\": \"</script>\"}\n}";
  const std::string full = fit_report_html(design, fit, names, more);
  EXPECT_NE(full.find("<strong>FAIL</strong>"), std::string::npos);
  EXPECT_NE(full.find("3.5 \xC2\xB5m at (row 1, column 2), beyond the tolerance 2 \xC2\xB5m"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("between the nodes"), std::string::npos);
  EXPECT_NE(full.find("largest 0.07, RMS 0.02 \xC2\xB5m"), std::string::npos);
  EXPECT_NE(full.find("flagged readings"), std::string::npos);
  EXPECT_NE(full.find("<td>2</td><td>0</td><td>1</td><td>4, \xE2\x88\x92"
                      "1 </td>"),
            std::string::npos);
  EXPECT_NE(full.find("run drift"), std::string::npos);
  EXPECT_NE(full.find("plate uncertainty"), std::string::npos);
  EXPECT_NE(full.find("<th>novel</th>"), std::string::npos);
  // "</script>" inside a string cannot end the element early.
  EXPECT_EQ(count_of(full, "</script>"), 1u);
  EXPECT_NE(full.find("\\u003c/script>"), std::string::npos);
  // Malformed JSON still gives a page, with the text carried as it is.
  const std::string broken = fit_report_html(design, fit, names, "{\"rows\": ");
  EXPECT_NE(broken.find("</html>\n"), std::string::npos);
}

}  // namespace
