// Cell computation: record numbering, regions, boxes, failure counting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "motorcal/motor_calibrator.h"

namespace {

using Points = std::vector<SPosition2D>;
constexpr double kTol = 1e-15;  // coefficients, exact values worked out by hand

// Corners must match exactly, without a tolerance. The size is asserted first so that the loop
// cannot index past a short or empty region. EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign of
// a zero needs a check of its own.
void expect_region(const SCalibrateResult& r, const Points& want) {
  ASSERT_EQ(r.region.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(r.region[k].x, want[k].x) << "corner " << k;
    EXPECT_EQ(r.region[k].y, want[k].y) << "corner " << k;
  }
}

void expect_box(const SCalibrateResult& r, SPosition2D start, SPosition2D end) {
  EXPECT_EQ(r.startPos.x, start.x);
  EXPECT_EQ(r.startPos.y, start.y);
  EXPECT_EQ(r.endPos.x, end.x);
  EXPECT_EQ(r.endPos.y, end.y);
}

// The nine values are the 3 x 3 matrix row by row; want must hold at least nine.
void expect_coefficients(const SCalibrateResult& r, const std::vector<double>& want) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(r.coefficient[k], want[k], kTol) << "c" << k;
}

// The forward matrix takes motor points to design points, the backward one goes the other way.
TEST(Cells, PerspectiveCellBothWays) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1}, {0, 1});
  c.SetMotorPosition(Points{{0, 0}, {1, 0}, {0, 1}, {2, 2}});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  ASSERT_EQ(c.GetForwardResult()->size(), 1u);
  const SCalibrateResult& f = (*c.GetForwardResult())[0];
  const SCalibrateResult& b = (*c.GetBackwardResult())[0];
  // Traced for the far corner (2, 2): the divisor is 0.5 * 2 + 0.5 * 2 + 1 = 3 and each coordinate
  // is 1.5 * 2 / 3 = 1, the design corner (1, 1).
  expect_coefficients(f, {1.5, 0, 0, 0, 1.5, 0, 0.5, 0.5, 1});
  expect_region(f, {{0, 0}, {1, 0}, {0, 1}, {2, 2}});
  expect_box(f, {0, 0}, {2, 2});
  // The inverse, scaled so that the last value is 1. For (1, 1) the divisor is 1 - 2/3 = 1/3, and
  // (2/3) / (1/3) = 2 gives the motor corner back.
  expect_coefficients(b, {2.0 / 3, 0, 0, 0, 2.0 / 3, 0, -1.0 / 3, -1.0 / 3, 1});
  expect_region(b, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  expect_box(b, {0, 0}, {1, 1});
}

TEST(Cells, NumberingAndCornerOrder) {
  // Motor points carry their element number, so each region names the
  // elements it was built from.
  CMotorCalibrator c;
  // Rows come first and give y, columns give x: 3 rows of 4 elements make 2 x 3 = 6 cells.
  c.SetDesignPosition({0, 1, 2}, {0, 1, 2, 3});
  for (int n = 0; n < 12; ++n) c.SetMotorPosition(n, {n % 4 + 0.01 * n, n / 4 - 0.01 * n});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  const auto& fwd = *c.GetForwardResult();
  ASSERT_EQ(fwd.size(), 6u);
  const Points& motor = *c.GetMotorPosition();
  // Record 5 is the cell at row 1, column 2. Its first element is 1 * 4 + 2 = 6, followed by its
  // right neighbour 7 and the same two columns one row up in y, 10 and 11.
  expect_region(fwd[5], {motor[6], motor[7], motor[10], motor[11]});
  expect_region(fwd[0], {motor[0], motor[1], motor[4], motor[5]});
  expect_region((*c.GetBackwardResult())[5], {{2, 1}, {3, 1}, {2, 2}, {3, 2}});
}

TEST(Cells, ShiftedGridGivesShiftTransforms) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 10, 20}, {0, 5, 10});
  for (int n = 0; n < 9; ++n) {
    const SPosition2D d = (*c.GetDesignPosition())[n];
    c.SetMotorPosition(n, {d.x + 1, d.y + 2});
  }
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  for (std::size_t k = 0; k < 4; ++k) {
    const SCalibrateResult& f = (*c.GetForwardResult())[k];
    const SCalibrateResult& b = (*c.GetBackwardResult())[k];
    // Motor is design plus (1, 2), so forward subtracts the shift and backward adds it.
    expect_coefficients(f, {1, 0, -1, 0, 1, -2, 0, 0, 1});
    expect_coefficients(b, {1, 0, 1, 0, 1, 2, 0, 0, 1});
    // Forward boxes lie in motor coordinates and backward boxes in design coordinates, so they
    // differ by the same shift.
    EXPECT_EQ(f.startPos.x, b.startPos.x + 1);
    EXPECT_EQ(f.endPos.y, b.endPos.y + 2);
  }
}

TEST(Cells, BoxesOfNegativeAndUnsortedGrids) {
  CMotorCalibrator neg;
  neg.SetDesignPosition({-20, -10}, {-5, -1});
  neg.SetMotorPosition(*neg.GetDesignPosition());
  ASSERT_EQ(neg.CalculateCoefficient(), 0);
  // Rows are y, so the box runs from (-5, -20) to (-1, -10). With all coordinates below zero, a
  // box grown from a starting value of 0 would show up here.
  expect_box((*neg.GetBackwardResult())[0], {-5, -20}, {-1, -10});
  expect_box((*neg.GetForwardResult())[0], {-5, -20}, {-1, -10});

  CMotorCalibrator unsorted;
  unsorted.SetDesignPosition({1, 0}, {1, 0});
  unsorted.SetMotorPosition(*unsorted.GetDesignPosition());
  ASSERT_EQ(unsorted.CalculateCoefficient(), 0);
  // The region keeps the cell's corner order even when the axes run downwards; only the box is
  // sorted into minimum and maximum.
  expect_region((*unsorted.GetBackwardResult())[0], {{1, 1}, {0, 1}, {1, 0}, {0, 0}});
  expect_box((*unsorted.GetBackwardResult())[0], {0, 0}, {1, 1});
}

TEST(Cells, GridWithoutCellsChangesNothing) {
  // Records loaded from a file survive a computation on a grid without cells.
  CMotorCalibrator source;
  source.SetDesignPosition({0, 1}, {0, 1});
  source.SetMotorPosition(Points{{0, 0}, {1, 0}, {0, 1}, {2, 2}});
  ASSERT_EQ(source.CalculateCoefficient(), 0);
  const std::string path = ::testing::TempDir() + "cells_no_grid.cal";
  ASSERT_EQ(source.SaveCalibrateResultF(path), 1);
  // No rows and columns at all, a single row, and a single column: a cell needs two of each.
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> grids = {
      {{}, {}}, {{0}, {0, 1, 2, 3, 4}}, {{0, 1, 2, 3, 4}, {0}}};
  for (const auto& [rows, columns] : grids) {
    CMotorCalibrator c;
    c.SetDesignPosition(rows, columns);
    ASSERT_EQ(c.LoadCalibrateResultF(path), 1);
    // A grid without cells returns 1, the same value as one failed cell, so the result alone does
    // not tell the two apart.
    EXPECT_EQ(c.CalculateCoefficient(), 1);
    ASSERT_EQ(c.GetForwardResult()->size(), 1u);
    expect_coefficients((*c.GetForwardResult())[0], {1.5, 0, 0, 0, 1.5, 0, 0.5, 0.5, 1});
  }
  std::remove(path.c_str());
}

TEST(Cells, RepeatedComputationIsIdentical) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1, 2}, {0, 1, 2});
  // The uneven terms give the cells different shapes; element 4, for example, lands at (1.052,
  // 1.112) instead of (1, 1).
  for (int n = 0; n < 9; ++n) c.SetMotorPosition(n, {n % 3 + 0.013 * n, n / 3 + 0.007 * n * n});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  // A copy, since the second computation works on the records the pointer leads to.
  const std::vector<SCalibrateResult> first = *c.GetForwardResult();
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  for (std::size_t k = 0; k < first.size(); ++k)
    for (int j = 0; j < 9; ++j)
      EXPECT_EQ((*c.GetForwardResult())[k].coefficient[j], first[k].coefficient[j]);
}

// A recomputation over the records of an earlier grid takes every new
// corner, down to the sign of a zero, and leaves the unchanged ones alone.
TEST(Cells, RecomputationTakesTheNewCorners) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1}, {0, 1, 2});
  c.SetMotorPosition(Points{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  // -0.0 == 0.0 holds, so a check for changed corners that used == would miss this one.
  c.SetMotorPosition(0, {-0.0, -0.0});
  // Element 5 belongs to the second cell only, which has elements 1, 2, 4 and 5.
  c.SetMotorPosition(5, {2.25, 1.5});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  const std::vector<SCalibrateResult>& forward = *c.GetForwardResult();
  const std::vector<SCalibrateResult>& backward = *c.GetBackwardResult();
  expect_region(forward[0], {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  // expect_region cannot see the sign of a zero, hence signbit.
  EXPECT_TRUE(std::signbit(forward[0].region[0].x) && std::signbit(forward[0].region[0].y));
  expect_region(forward[1], {{1, 0}, {2, 0}, {1, 1}, {2.25, 1.5}});
  expect_box(forward[1], {1, 0}, {2.25, 1.5});
  // Backward regions hold design corners, so moving motor points leaves them as they were.
  expect_region(backward[1], {{1, 0}, {2, 0}, {1, 1}, {2, 1}});
  expect_box(backward[1], {1, 0}, {2, 1});
}

// ---------------------------------------------------------------------------
// Failed cells: counted in the forward direction only, records left in the
// default state (identity matrix, empty region, (0, 0) box).

void expect_default(const SCalibrateResult& r) {
  expect_coefficients(r, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_TRUE(r.region.empty());
  expect_box(r, {0, 0}, {0, 0});
}

TEST(Cells, UnmeasuredGridFailsEveryCell) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1, 2}, {0, 1, 2});  // every motor point (0, 0)
  // The 3 x 3 grid has four cells, and each has four coincident motor corners.
  EXPECT_EQ(c.CalculateCoefficient(), 4);
  for (const auto& r : *c.GetForwardResult()) expect_default(r);
  for (const auto& r : *c.GetBackwardResult()) expect_default(r);
  // A failed record's box has no area: not even the origin is found.
  double x = 0, y = 0;
  // 0 means that no record was found; the coordinates must come back unchanged.
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
  EXPECT_EQ(c.BCalibratePosition(x, y), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

// One motor grid with its expected outcome. Cell 0 uses elements 0, 1, 3 and 4, cell 1 uses 1, 2,
// 4 and 5, so a bad element 1 or 4 can spoil both. result must equal the number of cells marked
// false.
struct FailureCase {
  const char* name;
  Points motor;  // 2 x 3 grid, design rows (0, 1) columns (0, 1, 2)
  int result;
  bool cell0_ok, cell1_ok;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Folded and bent cells differ in where element 4 lies against the line between its two neighbours
// in cell 0, x + y = 1. At (0.2, 0.2) the sum is 0.4, the corner points inwards and cell 0 fails;
// at (1.2, 0.5) it is 1.7 and the cell stays convex.
const FailureCase kFailureCases[] = {
    {"all_good", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, 0, true, true},
    {"collinear_second_cell", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {1, 0}}, 1, true, false},
    {"nan_shared_point", {{0, 0}, {kNaN, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, 2, false, false},
    {"coincident_first_cell", {{0, 0}, {0, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, 1, false, true},
    // Cells that solve, but whose transform has a pole inside the cell.
    {"folded_first_cell", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0.2, 0.2}, {2, 1}}, 1, false, true},
    {"folded_second_cell", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1.8, 0.2}, {2, 1}}, 1, true, false},
    {"crossed_first_cell", {{1, 0}, {0, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, 1, false, true},
    {"crossed_second_cell", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {1, 1}}, 1, true, false},
    {"bent_but_convex", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1.2, 0.5}, {2, 1}}, 0, true, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTable, CountsForwardFailures) {
  const FailureCase& f = GetParam();
  // Fresh, and recomputed over the records of a grid whose cells all solved.
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "recomputed" : "fresh");
    CMotorCalibrator c;
    c.SetDesignPosition({0, 1}, {0, 1, 2});
    if (reused) {
      // Fills both records with solved cells first, so that a failing cell which kept its old
      // matrix, region or box would be noticed.
      c.SetMotorPosition(kFailureCases[0].motor);
      ASSERT_EQ(c.CalculateCoefficient(), 0);
    }
    c.SetMotorPosition(f.motor);
    EXPECT_EQ(c.CalculateCoefficient(), f.result);
    const bool ok[2] = {f.cell0_ok, f.cell1_ok};
    for (int k = 0; k < 2; ++k) {
      // A failed cell is empty in both directions, even though only its motor corners are bad.
      EXPECT_EQ((*c.GetForwardResult())[k].region.size(), ok[k] ? 4u : 0u) << "cell " << k;
      EXPECT_EQ((*c.GetBackwardResult())[k].region.size(), ok[k] ? 4u : 0u) << "cell " << k;
      if (!ok[k]) {
        expect_default((*c.GetForwardResult())[k]);
        expect_default((*c.GetBackwardResult())[k]);
      }
    }
  }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cells, FailureTable, ::testing::ValuesIn(kFailureCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Cells, BackwardFailureIsNotCounted) {
  // Design corners crossed, motor corners fine: the cell fails in both
  // directions, counted once. Build the case through the whole-grid setter.
  CMotorCalibrator c;
  // This call fixes the grid at 2 x 2; the point list set next replaces the corners but not the
  // row and column counts.
  c.SetDesignPosition({0, 1}, {0, 1});
  c.SetDesignPosition(Points{{0, 0}, {1, 0}, {2, 0}, {1, 1}});
  c.SetMotorPosition(Points{{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  EXPECT_EQ(c.CalculateCoefficient(), 1);  // counted once, not twice
}

TEST(Cells, GridsShorterThanTheirCountsFailTheMissingCells) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1, 2}, {0, 1, 2});
  c.SetMotorPosition(*c.GetDesignPosition());
  ASSERT_EQ(c.CalculateCoefficient(), 0);  // the missing cells' records solved before
  // Keep only the first five motor points: cells 0 (elements 0,1,3,4) can
  // be formed; cells needing elements 5..8 cannot.
  Points shorter(c.GetMotorPosition()->begin(), c.GetMotorPosition()->begin() + 5);
  c.SetMotorPosition(shorter);
  // Cell 1 lacks element 5, cell 2 lacks 6 and 7, and cell 3 lacks 5, 7 and 8.
  EXPECT_EQ(c.CalculateCoefficient(), 3);
  // The number of records follows the row and column counts, not the number of points present.
  ASSERT_EQ(c.GetForwardResult()->size(), 4u);
  EXPECT_EQ((*c.GetForwardResult())[0].region.size(), 4u);
  for (int k = 1; k < 4; ++k) {
    expect_default((*c.GetForwardResult())[k]);
    expect_default((*c.GetBackwardResult())[k]);
  }
  // An empty design grid: nothing can be formed, nothing is read.
  c.SetDesignPosition(Points{});
  // The counts still describe 2 x 2 cells, so all four fail, unlike a grid without cells, which
  // returns 1.
  EXPECT_EQ(c.CalculateCoefficient(), 4);
}

}  // namespace
