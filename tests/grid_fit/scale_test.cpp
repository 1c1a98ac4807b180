// The grid fit at every finite scale, and degenerate marks refused: plates
// of known truth (see synthetic_plate.h), scaled as a whole or in one grid
// only, with marks that span no area or are placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grid_fit/linear_fit.h"
#include "synthetic_plate.h"

namespace {

using motorcal::test::make_plate;
using motorcal::test::measure;
using motorcal::test::Plate;
using motorcal::test::Points;
using motorcal::test::Stage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 21 x 21 plate (pitch 10 mm, in um) with 0.3 um noise, a wild mark (30
// um off in every run), a missed one and a 0,0 placeholder, in one run or
// in three runs that drift (each placed by a known rigid motion) with a
// bad reading in one.
struct Measured {
  Plate plate;
  std::vector<Points> runs;
};

Measured measured_plate(int runs) {
  Stage stage;
  stage.extent = 200000.0;
  stage.periodic_um = 0.5;
  Measured m{make_plate(stage, 21, 21, 10000.0), {}};
  std::mt19937_64 rng(61);
  for (int r = 0; r < runs; ++r) {
    Points run = measure(m.plate, 0.3, rng);
    const double a = (r - 1) * 4e-6, c = std::cos(a), s = std::sin(a);
    for (SPosition2D& p : run) p = {c * p.x - s * p.y + 1.5 * r, s * p.x + c * p.y - 0.7 * r};
    m.runs.push_back(run);
  }
  for (Points& run : m.runs) run[7 * 21 + 4].x += 30.0;
  m.runs[0][3 * 21 + 17] = {kNaN, kNaN};
  m.runs.back()[12 * 21 + 9] = {0.0, 0.0};
  if (runs > 1) m.runs[1][5 * 21 + 5].y -= 20.0;
  return m;
}

SGridFitResult fit_scaled(const Measured& m, double design_scale, double motor_scale,
                          const SGridFitOptions& options) {
  Points design = m.plate.design;
  for (SPosition2D& p : design) p = {p.x * design_scale, p.y * design_scale};
  std::vector<Points> runs = m.runs;
  for (Points& run : runs)
    for (SPosition2D& p : run) p = {p.x * motor_scale, p.y * motor_scale};
  SGridFitResult r;
  EXPECT_EQ(FitGrid(design, m.plate.rows, m.plate.columns, runs, options, r), 1)
      << GridFitErrorText(r.error);
  return r;
}

// Compares a fit of the scaled grids with the fit at scale 1, scaled:
// lengths in the motor grid's unit by motor_scale, in the design's by
// design_scale, the matrix by their ratio, figures without a unit as they
// are. Each within tolerance relative to the larger of its own size and
// unit (0: bit for bit; NaN matches NaN).
class Comparison {
 public:
  Comparison(double tolerance, double unit) : tolerance_(tolerance), unit_(unit) {}

  void same(const char* what, double got, double want, double scale = 1.0) {
    const double w = want * scale;
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << what;
    } else if (tolerance_ == 0.0) {
      EXPECT_EQ(std::memcmp(&got, &w, sizeof got), 0) << what << ": " << got << " vs " << w;
    } else {
      EXPECT_LE(std::abs(got - w), tolerance_ * std::max(std::abs(w), unit_ * std::abs(scale)))
          << what << ": " << got << " vs " << w;
    }
  }
  void same(const char* what, const std::vector<SPosition2D>& got,
            const std::vector<SPosition2D>& want, double scale) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
      same(what, got[k].x, want[k].x, scale);
      same(what, got[k].y, want[k].y, scale);
    }
  }

 private:
  double tolerance_;
  double unit_;
};

void expect_scaled(const SGridFitResult& got, const SGridFitResult& want, double design_scale,
                   double motor_scale, double tolerance, bool same_units) {
  // Flags, missing marks and readings are decisions: the same at any scale.
  ASSERT_EQ(got.flagged.size(), want.flagged.size());
  for (std::size_t k = 0; k < got.flagged.size(); ++k) {
    EXPECT_EQ(got.flagged[k].row, want.flagged[k].row);
    EXPECT_EQ(got.flagged[k].column, want.flagged[k].column);
  }
  EXPECT_EQ(got.missing, want.missing);
  ASSERT_EQ(got.flaggedReadings.size(), want.flaggedReadings.size());
  EXPECT_EQ(got.placeholders.size(), want.placeholders.size());
  EXPECT_EQ(got.missingReadings.size(), want.missingReadings.size());
  ASSERT_EQ(got.runDrift.size(), want.runDrift.size());

  // Lengths against 1e-4 of the pitch (the noise's size) where a figure is
  // near 0; figures without a unit against 1.
  Comparison length(tolerance, 1e-4 * want.pitch);
  Comparison plain(tolerance, 1.0);
  length.same("mean", got.mean, want.mean, motor_scale);
  length.same("fitted", got.fitted, want.fitted, motor_scale);
  length.same("moved design", got.movedDesign, want.movedDesign, design_scale);
  length.same("repeatability", got.repeatability, want.repeatability, motor_scale);
  length.same("repeatability max", got.repeatabilityMax, want.repeatabilityMax, motor_scale);
  length.same("repeatability rms", got.repeatabilityRms, want.repeatabilityRms, motor_scale);
  for (std::size_t k = 0; k < got.flagged.size(); ++k) {
    length.same("flagged residual x", got.flagged[k].residual.x, want.flagged[k].residual.x,
                motor_scale);
    length.same("flagged residual y", got.flagged[k].residual.y, want.flagged[k].residual.y,
                motor_scale);
  }
  for (std::size_t k = 0; k < got.flaggedReadings.size(); ++k)
    length.same("reading residual", got.flaggedReadings[k].residual.x,
                want.flaggedReadings[k].residual.x, motor_scale);
  for (std::size_t k = 0; k < got.runDrift.size(); ++k) {
    length.same("drift x", got.runDrift[k].offset.x, want.runDrift[k].offset.x, motor_scale);
    length.same("drift y", got.runDrift[k].offset.y, want.runDrift[k].offset.y, motor_scale);
    plain.same("drift urad", got.runDrift[k].rotationUrad, want.runDrift[k].rotationUrad);
  }
  length.same("offset x", got.linear.offset.x, want.linear.offset.x, motor_scale);
  length.same("offset y", got.linear.offset.y, want.linear.offset.y, motor_scale);
  for (int k = 0; k < 4; ++k)
    plain.same("matrix", got.linear.matrix[k], want.linear.matrix[k], motor_scale / design_scale);
  if (same_units) {
    plain.same("rotation", got.linear.rotationUrad, want.linear.rotationUrad);
    plain.same("scale x", got.linear.scaleXPpm, want.linear.scaleXPpm);
    plain.same("scale y", got.linear.scaleYPpm, want.linear.scaleYPpm);
    plain.same("orthogonality", got.linear.orthogonalityUrad, want.linear.orthogonalityUrad);
  }
  length.same("after linear max", got.residualAfterLinearMax, want.residualAfterLinearMax,
              motor_scale);
  length.same("after linear rms", got.residualAfterLinearRms, want.residualAfterLinearRms,
              motor_scale);
  length.same("fit rms", got.fitResidualRms, want.fitResidualRms, motor_scale);
  length.same("noise", got.noiseEstimate, want.noiseEstimate, motor_scale);
  if (tolerance == 0.0)
    for (int k = 0; k < 4; ++k) plain.same("smoothing", got.smoothing[k], want.smoothing[k]);
  for (int k = 0; k < 2; ++k)
    plain.same("parameters", got.effectiveParameters[k], want.effectiveParameters[k]);
  plain.same("threshold", got.outlierThreshold, want.outlierThreshold);
  length.same("pitch", got.pitch, want.pitch, design_scale);
}

struct ScaleCase {
  const char* name;
  double design_scale, motor_scale;
  double tolerance;  // 0: bit for bit
};

const ScaleCase kScaleCases[] = {
    // Powers of two: the same digits, scaled.
    {"two_to_minus_900", 0x1p-900, 0x1p-900, 0.0},
    {"two_to_minus_300", 0x1p-300, 0x1p-300, 0.0},
    {"two_to_300", 0x1p300, 0x1p300, 0.0},
    {"two_to_900", 0x1p900, 0x1p900, 0.0},
    {"motor_in_two_to_40_of_design", 1.0, 0x1p40, 0.0},
    // Any other scale: the inputs round differently, the results within
    // 1e-9 relative.
    {"ten_to_minus_300", 1e-300, 1e-300, 1e-9},
    {"ten_to_minus_150", 1e-150, 1e-150, 1e-9},
    {"ten_to_150", 1e150, 1e150, 1e-9},
    {"ten_to_300", 1e300, 1e300, 1e-9},
    {"design_mm_motor_nm", 1e-3, 1e3, 1e-9},
    {"design_tiny_motor_huge", 1e-150, 1e150, 1e-9},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ExtremeScales : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ExtremeScales, GiveTheResultAtScaleOneScaled) {
  const ScaleCase& c = GetParam();
  for (const int runs : {1, 3}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    const Measured m = measured_plate(runs);
    SGridFitOptions options;
    options.removeMounting = true;
    // The floor in the motor grid's unit (its default, 1e-4 of the
    // design's pitch, would change with the design's unit alone).
    options.floor = 0.1;
    const SGridFitResult want = fit_scaled(m, 1.0, 1.0, options);
    // Judged against the truth first: the wild mark flagged, the others
    // kept; the bad reading flagged alone.
    ASSERT_EQ(want.flagged.size(), 1u);
    EXPECT_EQ(want.flagged[0].row * 21 + want.flagged[0].column, 7 * 21 + 4);
    EXPECT_EQ(want.flaggedReadings.size(), runs > 1 ? 1u : 0u);
    SGridLinearTerms truth;
    ASSERT_TRUE(motorcal::detail::fit_affine(
        m.plate.design, m.plate.truth, std::vector<unsigned char>(m.plate.truth.size(), 1), truth));
    // (0.3 um noise on 21 x 21 marks: 0.25 ppm and urad of spread.)
    EXPECT_NEAR(want.linear.scaleXPpm, truth.scaleXPpm, 1.0);
    EXPECT_NEAR(want.linear.orthogonalityUrad, truth.orthogonalityUrad, 1.0);
    options.floor *= c.motor_scale;
    const SGridFitResult got = fit_scaled(m, c.design_scale, c.motor_scale, options);
    expect_scaled(got, want, c.design_scale, c.motor_scale, c.tolerance,
                  c.design_scale == c.motor_scale);
  }
}

INSTANTIATE_TEST_SUITE_P(GridFit, ExtremeScales, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Marks that span no area, or are all placeholders, are refused with their
// reason, never fitted into NaN or a scale of -100 %.
struct DegenerateCase {
  const char* name;
  SPosition2D (*motor)(const SPosition2D& design);  // design point to motor reading, um
  int error;
};

const DegenerateCase kDegenerateCases[] = {
    {"every_mark_zero",
     [](const SPosition2D&) {
       return SPosition2D{0.0, 0.0};
     },
     kGridFitTooFewMarks},
    {"motor_y_stuck",
     [](const SPosition2D& d) {
       return SPosition2D{d.x + 1e-3 * d.y, 5000.0};
     },
     kGridFitSingular},
    {"marks_on_a_line",
     [](const SPosition2D& d) {
       const double s = d.x + 0.37 * d.y;
       return SPosition2D{100.0 + s, 3.0 * s - 7.0};
     },
     kGridFitSingular},
    {"one_point_read_everywhere",
     [](const SPosition2D&) {
       return SPosition2D{12.5, -3.25};
     },
     kGridFitTooFewMarks},
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class DegenerateMarks : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(DegenerateMarks, AreRefused) {
  const DegenerateCase& c = GetParam();
  const Plate plate = make_plate(Stage{}, 15, 15, 10000.0);
  for (const double scale : {1.0, 1e-200, 1e200}) {
    Points design = plate.design;
    for (SPosition2D& p : design) p = {p.x * scale, p.y * scale};
    Points motor;
    for (const SPosition2D& d : plate.design) {
      const SPosition2D m = c.motor(d);
      motor.push_back({m.x * scale, m.y * scale});
    }
    SGridFitOptions options;
    options.removeMounting = true;
    SGridFitResult r;
    EXPECT_EQ(FitGrid(design, plate.rows, plate.columns, {motor, motor}, options, r), 0);
    EXPECT_EQ(r.error, c.error) << GridFitErrorText(r.error);
    EXPECT_TRUE(r.movedDesign.empty() && r.fitted.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(GridFit, DegenerateMarks, ::testing::ValuesIn(kDegenerateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two adjacent rows of 0,0 placeholders on a 21 x 21 plate: all 42 set
// aside as missing and said to be placeholders; the linear terms those of
// the rest of the plate.
TEST(GridFit, RowsOfPlaceholdersAreMissing) {
  const Stage stage;
  const Plate plate = make_plate(stage, 21, 21, 10000.0);
  std::mt19937_64 rng(62);
  Points motor = measure(plate, 0.3, rng);
  for (int k = 10 * 21; k < 12 * 21; ++k) motor[static_cast<std::size_t>(k)] = {0.0, 0.0};
  SGridFitResult r;
  ASSERT_EQ(FitGrid(plate.design, plate.rows, plate.columns, {motor}, {}, r), 1);
  EXPECT_EQ(r.placeholders.size(), 42u);
  EXPECT_EQ(std::count(r.missing.begin(), r.missing.end(), 1), 42);
  EXPECT_TRUE(r.flagged.empty());
  // Against the affine fit of the true positions of the marks left.
  std::vector<unsigned char> left(plate.truth.size(), 1);
  for (int k = 10 * 21; k < 12 * 21; ++k) left[static_cast<std::size_t>(k)] = 0;
  SGridLinearTerms truth;
  ASSERT_TRUE(motorcal::detail::fit_affine(plate.design, plate.truth, left, truth));
  EXPECT_NEAR(r.linear.scaleXPpm, truth.scaleXPpm, 0.3);
  EXPECT_NEAR(r.linear.scaleYPpm, truth.scaleYPpm, 0.3);
  // The design point (0, 0) read as 0,0 is a reading, not a placeholder.
  Points exact = plate.truth;
  exact[0] = {0.0, 0.0};
  ASSERT_EQ(FitGrid(plate.design, plate.rows, plate.columns, {exact}, {}, r), 1);
  EXPECT_TRUE(r.placeholders.empty());
}

// On a plate of pitch 2^-40 a reading near 1e300 overflows in the fit's
// frame (pitch 1): set aside and reported as no reading, the fit of the
// others as without it.
TEST(GridFit, AReadingBeyondTheFramesRangeIsSetAside) {
  const Plate plate = make_plate(Stage{}, 9, 9, 10000.0);
  const double s = std::ldexp(1.0, -40) / 10000.0;
  Points design = plate.design, motor = plate.truth;
  for (SPosition2D& p : design) p = {p.x * s, p.y * s};
  for (SPosition2D& p : motor) p = {p.x * s, p.y * s};
  Points without = motor;
  without[40] = {kNaN, kNaN};
  motor[40] = {1e300, 1e-10};
  SGridFitResult r, reference;
  ASSERT_EQ(FitGrid(design, 9, 9, {motor}, {}, r), 1) << GridFitErrorText(r.error);
  ASSERT_EQ(FitGrid(design, 9, 9, {without}, {}, reference), 1);
  ASSERT_EQ(r.placeholders.size(), 1u);
  EXPECT_EQ(r.placeholders[0].row, 4);
  EXPECT_EQ(r.placeholders[0].column, 4);
  EXPECT_EQ(r.missing[40], 1);
  EXPECT_TRUE(r.flagged.empty());
  EXPECT_EQ(r.fitted[40].x, reference.fitted[40].x);
  EXPECT_EQ(r.fitted[40].y, reference.fitted[40].y);
}

}  // namespace
