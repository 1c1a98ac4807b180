// Whether a forward and a backward result file are one calibration.
#include "result_pair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using motorcal::tool::check_result_pair;

struct Pair {
  std::vector<SCalibrateResult> forward, backward;
};

// A distorted rows x columns stage at pitch `pitch`, `offset` pitches away
// from the origin; `bow` moves every motor point by that part of the pitch.
Pair calibrate(int rows, int columns, double pitch, double offset, double bow) {
  std::vector<double> row_lines, column_lines;
  for (int i = 0; i < rows; ++i) row_lines.push_back((offset + i) * pitch);
  for (int j = 0; j < columns; ++j) column_lines.push_back((offset + j) * pitch);
  std::vector<SPosition2D> design, motor;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const double x = (offset + j) * pitch, y = (offset + i) * pitch;
      design.push_back({x, y});
      motor.push_back({x + pitch * (3e-4 * std::sin(0.7 * i + 0.3 * j) + bow * i * j),
                       y + pitch * (2e-4 * std::cos(0.4 * j) - bow * j)});
    }
  CMotorCalibrator c;
  c.SetDesignPosition(row_lines, column_lines);
  c.SetMotorPosition(motor);
  EXPECT_EQ(c.CalculateCoefficient(), 0);
  return {*c.GetForwardResult(), *c.GetBackwardResult()};
}

// One calibration at any scale and distance from the origin passes with a
// wide margin below its tolerance.
TEST(ResultPair, OneCalibrationPassesAtEveryScale) {
  struct Case {
    double pitch, offset;
  };
  for (const Case c : {Case{1.0, 0.0}, Case{5.0, -10.0}, Case{1e-300, 3.0}, Case{1e300, -7.0},
                       Case{1e-3, 1e6}, Case{10.0, 1e5}}) {
    const Pair pair = calibrate(9, 12, c.pitch, c.offset, 0.0);
    const auto check = check_result_pair(pair.forward, pair.backward);
    EXPECT_TRUE(check.one) << c.pitch << " " << c.offset << ": " << check.reason;
    EXPECT_EQ(check.compared, 8 * 11);
    EXPECT_LT(check.largest, 0.01) << c.pitch << " " << c.offset;
  }
}

// Pairs torn between two calibrations, or not pairs at all, are told.
TEST(ResultPair, TornAndMismatchedPairsAreTold) {
  const Pair a = calibrate(9, 12, 5.0, 0.0, 0.0);
  const Pair b = calibrate(9, 12, 5.0, 0.0, 1e-7);  // re-measured: 0.5 nm in 5 mm
  const Pair small = calibrate(5, 5, 5.0, 0.0, 0.0);
  struct Case {
    const char* name;
    const std::vector<SCalibrateResult>& forward;
    const std::vector<SCalibrateResult>& backward;
    const char* reason;
  };
  const Case cases[] = {
      {"torn", a.forward, b.backward, "the backward transform maps design corner"},
      {"sizes", a.forward, small.backward, "88 forward and 16 backward records"},
  };
  for (const Case& c : cases) {
    const auto check = check_result_pair(c.forward, c.backward);
    EXPECT_FALSE(check.one) << c.name;
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << c.name << ": " << check.reason;
  }
}

// Cells failed in either direction are left out; with none computed in
// both there is nothing to tell them by.
TEST(ResultPair, FailedCellsAreLeftOut) {
  Pair pair = calibrate(4, 4, 1.0, 0.0, 0.0);
  pair.forward[2] = SCalibrateResult{};
  pair.backward[5] = SCalibrateResult{};
  const auto check = check_result_pair(pair.forward, pair.backward);
  EXPECT_TRUE(check.one) << check.reason;
  EXPECT_EQ(check.compared, 7);
  const std::vector<SCalibrateResult> failed(9);
  EXPECT_EQ(check_result_pair(failed, failed).reason, "no cell computed in both directions");
  EXPECT_TRUE(check_result_pair({}, {}).one);
}

}  // namespace
