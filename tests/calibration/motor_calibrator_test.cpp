// The calibrator object: grid building, point entry, copies and moves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "motorcal/motor_calibrator.h"

namespace {

using Points = std::vector<SPosition2D>;

// Exact comparison, element by element. The size check must come first, since the loop indexes b
// by the size of a.
bool same(const Points& a, const Points& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].x != b[k].x || a[k].y != b[k].y) return false;
  return true;
}

// A 2 x 3 grid from rows (0, 1) and columns (0, 1, 2), motor points = design.
CMotorCalibrator grid_2x3(int index = -1) {
  CMotorCalibrator c(index);
  c.SetDesignPosition({0, 1}, {0, 1, 2});
  // Building the grid leaves the motor points at zero. Copying the design points over them makes
  // the correction an identity, which later tests rely on.
  c.SetMotorPosition(*c.GetDesignPosition());
  return c;
}

TEST(Calibrator, NewCalibratorIsEmpty) {
  CMotorCalibrator a;
  CMotorCalibrator b(7);
  EXPECT_EQ(a.GetIndex(), -1);
  EXPECT_EQ(b.GetIndex(), 7);
  EXPECT_TRUE(a.GetDesignPosition()->empty());
  EXPECT_TRUE(a.GetMotorPosition()->empty());
  EXPECT_EQ(a.GetRowCount(), 0);
  EXPECT_EQ(a.GetColCount(), 0);
  EXPECT_TRUE(a.GetForwardResult()->empty());
  EXPECT_TRUE(a.GetBackwardResult()->empty());
}

TEST(Calibrator, GridBuilderTakesRowsThenColumns) {
  CMotorCalibrator c;
  // Rows supply y and columns supply x, with the column running fastest, so the second point is
  // (2, 10) and not (1, 20).
  c.SetDesignPosition({10, 20}, {1, 2, 3});
  EXPECT_EQ(c.GetRowCount(), 2);
  EXPECT_EQ(c.GetColCount(), 3);
  EXPECT_TRUE(same(*c.GetDesignPosition(), {{1, 10}, {2, 10}, {3, 10}, {1, 20}, {2, 20}, {3, 20}}));
  EXPECT_TRUE(same(*c.GetMotorPosition(), Points(6)));
  // Building again replaces the old grid. In the 3 x 3 grid element 5 is row 1, column 2 (1 * 3 +
  // 2), hence x = 2 and y = 1.
  c.SetDesignPosition({0, 1, 2}, {0, 1, 2});
  EXPECT_EQ((*c.GetDesignPosition())[5].x, 2);
  EXPECT_EQ((*c.GetDesignPosition())[5].y, 1);
}

struct TooSmallCase {
  const char* name;
  std::vector<double> rows, columns;
};

void PrintTo(const TooSmallCase& c, std::ostream* os) { *os << c.name; }

class GridTooSmall : public ::testing::TestWithParam<TooSmallCase> {};

TEST_P(GridTooSmall, LeavesCalibratorEmptyAndDropsResults) {
  // Starts from a calculated grid, so that there are points and results to drop.
  CMotorCalibrator c = grid_2x3(7);
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  ASSERT_EQ(c.GetForwardResult()->size(), 2u);
  // Fewer than two rows or columns cannot form a cell. The call does not keep the old grid in that
  // case; it clears everything but the index.
  c.SetDesignPosition(GetParam().rows, GetParam().columns);
  EXPECT_EQ(c.GetIndex(), 7);
  EXPECT_EQ(c.GetRowCount(), 0);
  EXPECT_EQ(c.GetColCount(), 0);
  EXPECT_TRUE(c.GetDesignPosition()->empty());
  EXPECT_TRUE(c.GetMotorPosition()->empty());
  EXPECT_TRUE(c.GetForwardResult()->empty());
  EXPECT_TRUE(c.GetBackwardResult()->empty());
  // This point lay inside the first cell of the old grid, so a result of 0 shows that the lookup
  // no longer uses the old records.
  double x = 0.5, y = 0.5;
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
}

INSTANTIATE_TEST_SUITE_P(Calibrator, GridTooSmall,
                         ::testing::Values(TooSmallCase{"one_row", {5}, {1, 2}},
                                           TooSmallCase{"one_column", {1, 2}, {5}},
                                           TooSmallCase{"no_rows", {}, {1, 2}},
                                           TooSmallCase{"no_columns", {1, 2}, {}}),
                         [](const auto& i) { return std::string(i.param.name); });

struct SetPointCase {
  const char* name;
  bool by_element;  // SetMotorPosition(n, p) with n = column, else (row, column, p)
  // With by_element set, row is ignored and column holds the element number.
  int row, column;
  int changed;  // element that changes, or -1 for none
};

// The element is row * 3 + column, and only the result is range checked: (0, 3) reaches element 3,
// while (-1, 2) gives -1 and (2, 0) gives 6, both outside 0 to 5. Row 1 << 30 gives 3221225472,
// which does not fit a 32-bit int, so the product needs a wider type or an earlier check.
const SetPointCase kSetPointCases[] = {
    {"element_last", true, 0, 5, 5},
    {"element_past_end", true, 0, 6, -1},
    {"element_negative", true, 0, -1, -1},
    {"row_col_last", false, 1, 2, 5},
    {"column_wraps_to_next_row", false, 0, 3, 3},
    {"row_past_end", false, 2, 0, -1},
    {"negative_column", false, 0, -1, -1},
    {"negative_row", false, -1, 2, -1},
    {"huge_row_no_overflow", false, 1 << 30, 0, -1},
};

void PrintTo(const SetPointCase& c, std::ostream* os) { *os << c.name; }

class SetMotorPoint : public ::testing::TestWithParam<SetPointCase> {};

TEST_P(SetMotorPoint, OnA2x3Grid) {
  const SetPointCase& c = GetParam();
  CMotorCalibrator cal;
  cal.SetDesignPosition({0, 1}, {0, 1, 2});
  const SPosition2D p{4.5, -2.5};
  if (c.by_element)
    cal.SetMotorPosition(c.column, p);
  else
    cal.SetMotorPosition(c.row, c.column, p);
  const Points& motor = *cal.GetMotorPosition();
  ASSERT_EQ(motor.size(), 6u);
  // All six elements are checked, so a write to the wrong place fails as surely as a missing one.
  for (int k = 0; k < 6; ++k) {
    const bool hit = k == c.changed;
    EXPECT_EQ(motor[k].x, hit ? 4.5 : 0) << "element " << k;
    EXPECT_EQ(motor[k].y, hit ? -2.5 : 0) << "element " << k;
  }
  EXPECT_TRUE(same(*cal.GetDesignPosition(), {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Calibrator, SetMotorPoint, ::testing::ValuesIn(kSetPointCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Calibrator, WholeGridSettersTouchNothingElse) {
  CMotorCalibrator c = grid_2x3();
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  // Naming Points picks the overload that replaces the vector alone. Five points do not fit a 2 x
  // 3 grid, yet they are taken as given, and the counts, motor points and results stay as they
  // were.
  c.SetDesignPosition(Points{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  EXPECT_EQ(c.GetDesignPosition()->size(), 5u);
  EXPECT_EQ(c.GetMotorPosition()->size(), 6u);
  EXPECT_EQ(c.GetRowCount(), 2);
  EXPECT_EQ(c.GetColCount(), 3);
  EXPECT_EQ(c.GetForwardResult()->size(), 2u);
  // Passing the calibrator's own vector back changes nothing.
  const Points before = *c.GetDesignPosition();
  c.SetDesignPosition(*c.GetDesignPosition());
  c.SetMotorPosition(*c.GetMotorPosition());
  EXPECT_TRUE(same(*c.GetDesignPosition(), before));
}

TEST(Calibrator, DesignVectorCreatesNoMotorPoints) {
  CMotorCalibrator c;
  c.SetDesignPosition(Points{{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  // The motor vector is still empty, so element 0 is out of range and the call is ignored.
  c.SetMotorPosition(0, {9, 9});
  EXPECT_TRUE(c.GetMotorPosition()->empty());
  // With no grid built, colCount is 0 and the element is the column.
  c.SetMotorPosition(Points(3));
  // 5 * 0 + 2 = 2, so the row has no effect and the last of the three points is set.
  c.SetMotorPosition(5, 2, {7, 7});
  EXPECT_EQ((*c.GetMotorPosition())[2].x, 7);
}

TEST(Calibrator, ResultsAreASnapshot) {
  CMotorCalibrator c = grid_2x3();
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  // Taken by value, to be compared with the live record read after the change.
  const SCalibrateResult before = (*c.GetForwardResult())[1];
  // Element 5 is a corner of the second cell, and moving it from (2, 1) to (3, 1) would alter
  // record 1 if the setter recalculated. Results change only with another call to
  // CalculateCoefficient.
  c.SetMotorPosition(5, {3, 1});
  const SCalibrateResult& after = (*c.GetForwardResult())[1];
  for (int k = 0; k < 9; ++k) EXPECT_EQ(after.coefficient[k], before.coefficient[k]);
  EXPECT_EQ(after.endPos.x, before.endPos.x);
}

TEST(Calibrator, CopiesAreDeepAndCarryTheIndex) {
  CMotorCalibrator source = grid_2x3(7);
  ASSERT_EQ(source.CalculateCoefficient(), 0);
  CMotorCalibrator copy(source);
  EXPECT_EQ(copy.GetIndex(), 7);
  // One write on each side, each checked on the other, shows that neither object shares its motor
  // points.
  copy.SetMotorPosition(0, {9, 9});
  EXPECT_EQ((*source.GetMotorPosition())[0].x, 0);
  source.SetMotorPosition(1, {8, 8});
  EXPECT_EQ((*copy.GetMotorPosition())[1].x, 1);
  // The copy corrects with its own records.
  double x = 1.5, y = 0.5;
  EXPECT_EQ(copy.FCalibratePosition(x, y), 1);
  // Motor and design points coincide in this grid, so the corrected x equals the input up to
  // rounding.
  EXPECT_DOUBLE_EQ(x, 1.5);

  CMotorCalibrator other(3);
  // Assigning an empty calibrator over a calculated one must also discard the old records, or the
  // lookup below would still find a cell.
  copy = other;
  EXPECT_EQ(copy.GetIndex(), 3);
  EXPECT_TRUE(copy.GetForwardResult()->empty());
  // The earlier call corrected x in place, so it is set again.
  x = 1.5;
  EXPECT_EQ(copy.FCalibratePosition(x, y), 0);
  // Self-assignment changes nothing.
  CMotorCalibrator& alias = source;
  source = alias;
  EXPECT_EQ(source.GetForwardResult()->size(), 2u);
  EXPECT_EQ(source.GetIndex(), 7);
}

TEST(Calibrator, MovesTransferEverythingAndEmptyTheSource) {
  CMotorCalibrator source = grid_2x3(5);
  ASSERT_EQ(source.CalculateCoefficient(), 0);
  CMotorCalibrator moved(std::move(source));
  EXPECT_EQ(moved.GetIndex(), 5);
  EXPECT_EQ(moved.GetForwardResult()->size(), 2u);
  double x = 0.5, y = 0.5;
  EXPECT_EQ(moved.FCalibratePosition(x, y), 1);
  // The moved-from calibrator is empty but usable.
  EXPECT_TRUE(source.GetForwardResult()->empty());  // NOLINT(bugprone-use-after-move)
  // The same point was found through the new owner just above, so 0 here shows that the source
  // kept no records of its own.
  EXPECT_EQ(source.FCalibratePosition(x, y), 0);
  CMotorCalibrator target(9);
  // The target's own index 9 is replaced by the 5 that has travelled through both moves.
  target = std::move(moved);
  EXPECT_EQ(target.GetIndex(), 5);
  EXPECT_EQ(target.BCalibratePosition(x, y), 1);
  EXPECT_EQ(moved.BCalibratePosition(x, y), 0);  // NOLINT(bugprone-use-after-move)
  // A vector of calibrators reallocates by moving.
  std::vector<CMotorCalibrator> many;
  // Twenty insertions force the vector to grow several times, and the distinct indices show that
  // each element survives with its identity.
  for (int k = 0; k < 20; ++k) many.push_back(grid_2x3(k));
  for (int k = 0; k < 20; ++k) EXPECT_EQ(many[k].GetIndex(), k);
}

TEST(Calibrator, ResetKeepsOnlyTheIndex) {
  CMotorCalibrator c = grid_2x3(7);
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  c.Reset();
  EXPECT_EQ(c.GetIndex(), 7);
  EXPECT_EQ(c.GetRowCount(), 0);
  EXPECT_TRUE(c.GetDesignPosition()->empty());
  EXPECT_TRUE(c.GetForwardResult()->empty());
  // The origin was a corner of the grid before the reset, so the 0 comes from the cleared records
  // and not from a point outside.
  double x = 0, y = 0;
  EXPECT_EQ(c.BCalibratePosition(x, y), 0);
}

}  // namespace
