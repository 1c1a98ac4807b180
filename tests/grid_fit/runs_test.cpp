// Several runs of one plate judged against the truth: runs that drift
// between them (a rigid placement each, known), bad and missing readings in
// single runs (seeds fixed; see synthetic_plate.h).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "synthetic_plate.h"

namespace {

using motorcal::test::make_plate;
using motorcal::test::measure;
using motorcal::test::Plate;
using motorcal::test::Points;
using motorcal::test::Stage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Drift {
  SPosition2D offset;  // um, at the plate's centre
  double urad;
};

// The plate's truth placed by drift d about the centroid c of the truth:
// c + offset + R(d) (truth - c), then noise of sigma per coordinate.
Points drifted_run(const Plate& plate, const Drift& d, double sigma, std::mt19937_64& rng) {
  SPosition2D c{0.0, 0.0};
  for (const SPosition2D& p : plate.truth) {
    c.x += p.x;
    c.y += p.y;
  }
  c = {c.x / static_cast<double>(plate.truth.size()),
       c.y / static_cast<double>(plate.truth.size())};
  const double cs = std::cos(d.urad * 1e-6);
  const double sn = std::sin(d.urad * 1e-6);
  Points run = measure(plate, sigma, rng);
  for (std::size_t k = 0; k < run.size(); ++k) {
    const double x = plate.truth[k].x - c.x;
    const double y = plate.truth[k].y - c.y;
    const SPosition2D noise{run[k].x - plate.truth[k].x, run[k].y - plate.truth[k].y};
    run[k] = {c.x + d.offset.x + (cs * x - sn * y) + noise.x,
              c.y + d.offset.y + (sn * x + cs * y) + noise.y};
  }
  return run;
}

// Drifts of up to 2 um and 5 urad, summing to zero (the mean of the runs
// is the frame the fit reports them in).
std::vector<Drift> random_drifts(int runs, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Drift> drifts;
  Drift sum{{0.0, 0.0}, 0.0};
  for (int r = 0; r < runs; ++r) {
    Drift d{{2.0 * unit(rng), 2.0 * unit(rng)}, 5.0 * unit(rng)};
    drifts.push_back(d);
    sum.offset.x += d.offset.x;
    sum.offset.y += d.offset.y;
    sum.urad += d.urad;
  }
  for (Drift& d : drifts) {
    d.offset.x -= sum.offset.x / runs;
    d.offset.y -= sum.offset.y / runs;
    d.urad -= sum.urad / runs;
  }
  return drifts;
}

SGridFitResult fit(const Plate& plate, const std::vector<Points>& runs,
                   const SGridFitOptions& options = {}) {
  SGridFitResult result;
  EXPECT_EQ(FitGrid(plate.design, plate.rows, plate.columns, runs, options, result), 1)
      << GridFitErrorText(result.error);
  return result;
}

// Runs drifting 2 um and 5 urad between them: the drift comes back within
// 0.15 um and 0.5 urad of the truth, and the repeatability within 15 % of
// the noise simulated (unaligned, it would read the drift: several times
// the noise).
struct DriftCase {
  const char* name;
  int size, runs;
  double sigma;  // um per coordinate and run
};

const DriftCase kDriftCases[] = {
    {"three_runs_31", 31, 3, 0.25},
    {"five_runs_31", 31, 5, 0.25},
    {"two_runs_21", 21, 2, 0.3},
    {"four_runs_41_noisy", 41, 4, 0.5},
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftingRuns : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftingRuns, AreAlignedWithinTheirTargets) {
  const DriftCase& c = GetParam();
  Stage stage;
  stage.extent = (c.size - 1) * 10000.0;
  const Plate plate = make_plate(stage, c.size, c.size, 10000.0);
  for (const unsigned seed : {31u, 32u, 33u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::vector<Drift> drifts = random_drifts(c.runs, rng);
    std::vector<Points> runs;
    for (const Drift& d : drifts) runs.push_back(drifted_run(plate, d, c.sigma, rng));
    const SGridFitResult r = fit(plate, runs);
    ASSERT_EQ(r.runDrift.size(), static_cast<std::size_t>(c.runs));
    for (int k = 0; k < c.runs; ++k) {
      SCOPED_TRACE("run " + std::to_string(k + 1));
      const SGridRunDrift& got = r.runDrift[static_cast<std::size_t>(k)];
      const Drift& truth = drifts[static_cast<std::size_t>(k)];
      EXPECT_NEAR(got.offset.x, truth.offset.x, 0.15);
      EXPECT_NEAR(got.offset.y, truth.offset.y, 0.15);
      EXPECT_NEAR(got.rotationUrad, truth.urad, 0.5);
    }
    EXPECT_NEAR(r.repeatabilityRms, c.sigma, 0.15 * c.sigma);
    EXPECT_TRUE(r.flaggedReadings.empty()) << r.flaggedReadings.size() << " readings flagged";
    EXPECT_TRUE(r.flagged.empty());
    // The mean lies where the runs' mean placement puts the truth (the
    // drifts sum to zero): within a few noise sigmas of the mean's.
    double worst = 0.0;
    for (std::size_t k = 0; k < plate.truth.size(); ++k)
      worst = std::max(worst,
                       std::hypot(r.mean[k].x - plate.truth[k].x, r.mean[k].y - plate.truth[k].y));
    EXPECT_LT(worst, 5.0 * c.sigma / std::sqrt(static_cast<double>(c.runs)) * std::sqrt(2.0));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DriftingRuns, ::testing::ValuesIn(kDriftCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that holds no reading, or a single one, has no placement to fit:
// its drift is NaN, not a zero that reads as measured, and the other runs'
// drifts are those of the fit without it.
TEST(Runs, ARunWithoutTwoReadingsHasNoDrift) {
  Stage stage;
  const Plate plate = make_plate(stage, 21, 21, 10000.0);
  std::mt19937_64 rng(51);
  const std::vector<Drift> drifts = random_drifts(2, rng);
  std::vector<Points> runs;
  for (const Drift& d : drifts) runs.push_back(drifted_run(plate, d, 0.25, rng));
  const SGridFitResult two = fit(plate, runs);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(std::to_string(kept) + " readings in run 3");
    Points empty(plate.truth.size(), {kNaN, kNaN});
    if (kept == 1) empty[220] = runs[0][220];
    std::vector<Points> three = runs;
    three.push_back(empty);
    const SGridFitResult r = fit(plate, three);
    ASSERT_EQ(r.runDrift.size(), 3u);
    EXPECT_TRUE(std::isnan(r.runDrift[2].offset.x) && std::isnan(r.runDrift[2].offset.y) &&
                std::isnan(r.runDrift[2].rotationUrad));
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(r.runDrift[k].offset.x, two.runDrift[k].offset.x, 0.01);
      EXPECT_NEAR(r.runDrift[k].offset.y, two.runDrift[k].offset.y, 0.01);
      EXPECT_NEAR(r.runDrift[k].rotationUrad, two.runDrift[k].rotationUrad, 0.01);
      EXPECT_NEAR(r.runDrift[k].offset.x, drifts[k].offset.x, 0.15);
      EXPECT_NEAR(r.runDrift[k].rotationUrad, drifts[k].urad, 0.5);
    }
  }
}

// A run that is no repeat of the others' placement (the file of the plate
// turned by 90 degrees, or its marks in reverse order) is refused: aligned,
// it would turn the mean of the runs by a third of its turn. A plate put
// back 0.3 mm and 0.4 degrees off (a mark at the corner 1 mm, a tenth of
// the pitch, away) is still a run, its drift found.
TEST(Runs, ARunOfAnotherPlacementIsRefused) {
  Stage stage;
  const Plate plate = make_plate(stage, 21, 21, 10000.0);
  std::mt19937_64 rng(61);
  std::vector<Points> runs;
  for (const Drift& d : random_drifts(3, rng)) runs.push_back(drifted_run(plate, d, 0.25, rng));
  Points reversed(runs[2].rbegin(), runs[2].rend());
  const Points turned = drifted_run(plate, {{0.0, 0.0}, 0.5 * std::numbers::pi * 1e6}, 0.25, rng);
  for (const Points* wrong : {static_cast<const Points*>(&reversed), &turned}) {
    std::vector<Points> given = {runs[0], runs[1], *wrong};
    SGridFitResult r;
    EXPECT_EQ(FitGrid(plate.design, plate.rows, plate.columns, given, {}, r), 0);
    EXPECT_EQ(r.error, kGridFitRunsApart);
  }
  const Drift remounted{{300.0, -200.0}, 0.4 / 180.0 * std::numbers::pi * 1e6};
  std::vector<Points> given = {runs[0], runs[1], drifted_run(plate, remounted, 0.25, rng)};
  const SGridFitResult r = fit(plate, given);
  ASSERT_EQ(r.runDrift.size(), 3u);
  EXPECT_NEAR(r.runDrift[2].rotationUrad - r.runDrift[0].rotationUrad, remounted.urad, 5.0);
  EXPECT_TRUE(r.flaggedReadings.empty());
}

// Three drifting runs with one bad reading each kind: +40 um in run 2, a
// 0,0 placeholder in run 3, a corner missed in run 1. Each is named by run,
// its mark is kept from the other runs, and the repeatability ignores them.
TEST(Runs, BadReadingsAreFlaggedByRunAndTheirMarksKept) {
  Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  for (const unsigned seed : {41u, 42u, 43u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::vector<Drift> drifts = random_drifts(3, rng);
    std::vector<Points> runs;
    for (const Drift& d : drifts) runs.push_back(drifted_run(plate, d, 0.25, rng));
    const std::size_t bad = 9 * 31 + 5, zero = 3 * 31 + 4, corner = 30 * 31 + 30;
    runs[1][bad].x += 40.0;
    runs[2][zero] = {0.0, 0.0};
    runs[0][corner] = {kNaN, kNaN};
    const SGridFitResult r = fit(plate, runs);

    ASSERT_EQ(r.flaggedReadings.size(), 1u);
    const SGridReading& f = r.flaggedReadings[0];
    EXPECT_EQ(f.run, 1);
    EXPECT_EQ(f.row, 9);
    EXPECT_EQ(f.column, 5);
    EXPECT_NEAR(f.residual.x, 40.0, 1.0);
    EXPECT_NEAR(f.residual.y, 0.0, 1.0);
    ASSERT_EQ(r.placeholders.size(), 1u);
    EXPECT_EQ(r.placeholders[0].run, 2);
    EXPECT_EQ(r.placeholders[0].row, 3);
    EXPECT_EQ(r.placeholders[0].column, 4);
    // By run: the corner in run 1, the placeholder in run 3.
    ASSERT_EQ(r.missingReadings.size(), 2u);
    EXPECT_EQ(r.missingReadings[0].run, 0);
    EXPECT_EQ(r.missingReadings[0].row * 31 + r.missingReadings[0].column, 30 * 31 + 30);
    EXPECT_EQ(r.missingReadings[1].run, 2);
    EXPECT_EQ(r.missingReadings[1].row * 31 + r.missingReadings[1].column, 3 * 31 + 4);
    // No mark lost: each is held by the runs left.
    EXPECT_TRUE(r.flagged.empty());
    EXPECT_EQ(std::count(r.missing.begin(), r.missing.end(), 1), 0);
    for (const std::size_t k : {bad, zero, corner})
      EXPECT_LT(std::hypot(r.mean[k].x - plate.truth[k].x, r.mean[k].y - plate.truth[k].y), 1.5)
          << "node " << k;
    EXPECT_NEAR(r.repeatabilityRms, 0.25, 0.15 * 0.25);
    for (int k = 0; k < 3; ++k) {
      const SGridRunDrift& got = r.runDrift[static_cast<std::size_t>(k)];
      EXPECT_NEAR(got.offset.x, drifts[static_cast<std::size_t>(k)].offset.x, 0.15);
      EXPECT_NEAR(got.rotationUrad, drifts[static_cast<std::size_t>(k)].urad, 0.5);
    }
  }
}

// A mark bad in every run (dust on the plate) is the mark-level test's: no
// reading of it is flagged, the mark is.
TEST(Runs, AMarkBadInEveryRunIsFlaggedAsAMark) {
  const Stage stage;
  const Plate plate = make_plate(stage, 31, 31, 10000.0);
  std::mt19937_64 rng(51);
  std::vector<Points> runs;
  for (const Drift& d : random_drifts(3, rng)) runs.push_back(drifted_run(plate, d, 0.25, rng));
  for (Points& run : runs) run[400].y += 25.0;
  const SGridFitResult r = fit(plate, runs);
  EXPECT_TRUE(r.flaggedReadings.empty());
  ASSERT_EQ(r.flagged.size(), 1u);
  EXPECT_EQ(r.flagged[0].row * 31 + r.flagged[0].column, 400);
}

// --outlier inf flags no reading either; the repeatability then holds the
// bad reading.
TEST(Runs, NoFlaggingWithInfiniteThreshold) {
  const Stage stage;
  const Plate plate = make_plate(stage, 15, 15, 10000.0);
  std::mt19937_64 rng(52);
  std::vector<Points> runs;
  for (const Drift& d : random_drifts(3, rng)) runs.push_back(drifted_run(plate, d, 0.25, rng));
  runs[0][100].x += 40.0;
  SGridFitOptions never;
  never.outlierSigma = std::numeric_limits<double>::infinity();
  const SGridFitResult r = fit(plate, runs, never);
  EXPECT_TRUE(r.flaggedReadings.empty());
  EXPECT_GT(r.repeatabilityMax, 20.0);
}

}  // namespace
