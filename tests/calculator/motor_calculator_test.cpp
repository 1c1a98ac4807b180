/*
 * Tests the calculator that turns three motor points into the slopes, intercepts and angle of the
 * two lines joining them. Tables of named rows drive the computation, the point counts and the
 * list setters; single tests cover getters, Reset and copying. The usual path is to set design and
 * motor points, call CalculateResult, then compare the record behind GetCalculateResult field by
 * field. Two fixed point sets with known records, A and B, let a test tell a kept record from a
 * new one. The record's memory layout is checked at compile time.
 */
#include "motorcal/motor_calculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// As an expected value this means the field must be NaN; same_value makes that work, since NaN
// compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;
// Two units in the last place of pi/2: the tolerance for angles that are
// multiples of pi/4, written with kPi.
constexpr double kAngleUlp = 4.5e-16;

// Hosts read the record's fields directly: seven doubles in this order.
static_assert(std::is_standard_layout_v<SCalculateResult>);
static_assert(sizeof(SCalculateResult) == 7 * sizeof(double));
// The size alone would not notice two doubles changing places, so each field's offset is pinned as
// well.
static_assert(offsetof(SCalculateResult, slope1) == 0 * sizeof(double));
static_assert(offsetof(SCalculateResult, intercept1) == 1 * sizeof(double));
static_assert(offsetof(SCalculateResult, slope2) == 2 * sizeof(double));
static_assert(offsetof(SCalculateResult, intercept2) == 3 * sizeof(double));
static_assert(offsetof(SCalculateResult, deltaY) == 4 * sizeof(double));
static_assert(offsetof(SCalculateResult, reserved) == 5 * sizeof(double));
static_assert(offsetof(SCalculateResult, lineAngle) == 6 * sizeof(double));

// Exact match, with NaN matching NaN and infinities matching by sign.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

::testing::AssertionResult same_field(const char* field, double actual, double expected,
                                      double tol = 0.0) {
  // Tolerance 0 selects the exact comparison, the one where an expected NaN or infinity can match.
  // With a tolerance the actual value must be finite. The exact comparison uses ==, so 0.0 and
  // -0.0 count as equal.
  const bool ok = tol == 0.0 ? same_value(actual, expected)
                             : std::isfinite(actual) && std::abs(actual - expected) <= tol;
  if (ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  // 17 significant digits tell any two different doubles apart, so a difference in the last bit
  // shows in the message.
  failure << std::setprecision(17) << field << " is " << actual << ", expected " << expected;
  if (tol == 0.0) {
    failure << " exactly";
  } else {
    failure << " within " << tol;
  }
  return failure;
}

// Every field of two records, exactly; the angle within angle_tol (radians)
// when that is not 0.
::testing::AssertionResult same_record(const SCalculateResult& a, const SCalculateResult& b,
                                       double angle_tol = 0.0) {
  // The seven comparisons are all made before the loop starts; the loop then returns the first
  // failure in field order, so the message names one field even when several differ.
  for (const auto& r :
       {same_field("slope1", a.slope1, b.slope1),
        same_field("intercept1", a.intercept1, b.intercept1),
        same_field("slope2", a.slope2, b.slope2),
        same_field("intercept2", a.intercept2, b.intercept2),
        same_field("deltaY", a.deltaY, b.deltaY), same_field("reserved", a.reserved, b.reserved),
        same_field("lineAngle", a.lineAngle, b.lineAngle, angle_tol)}) {
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_points(const std::vector<SPosition2D>& a,
                                       const std::vector<SPosition2D>& b) {
  // The sizes must agree before the loop, which indexes b up to the size of a.
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << a.size() << " points, expected " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i].x, b[i].x) || !same_value(a[i].y, b[i].y))
      return ::testing::AssertionFailure() << "point " << i << " is (" << a[i].x << ", " << a[i].y
                                           << "), expected (" << b[i].x << ", " << b[i].y << ")";
  }
  return ::testing::AssertionSuccess();
}

// The computation uses how many design points there are, not where they lie: kRecordA is also
// expected with three design points at (0, 0). These values differ from both motor sets, so points
// stored in the wrong list would show.
const std::vector<SPosition2D> kAnyDesign = {{10, 20}, {-5, 7}, {0.25, 1e6}};
const std::vector<SPosition2D> kMotorA = {{1, 2}, {3, 3}, {4, 7}};
// From kMotorA: slope1 = (3 - 2) / (3 - 1) = 0.5, intercept1 = (3*2 - 1*3) / 2 = 1.5, slope2 = (7
// - 3) / (4 - 3) = 4, intercept2 = (4*3 - 3*7) / 1 = -9, deltaY = 2 - 3 = -1. The angle is
// atan((0.5 - 4) / (4*0.5 + 1)) = atan(-3.5 / 3).
const SCalculateResult kRecordA = {0.5, 1.5, 4.0, -9.0, -1.0, 0.0, std::atan(-3.5 / 3.0)};
const std::vector<SPosition2D> kMotorB = {{0, 0}, {1, 2}, {3, 6}};
// The three points lie on y = 2x, so both lines have slope 2 and intercept 0 and the angle is
// atan(0 / 5) = 0. Apart from reserved, each field differs from kRecordA, so neither record can
// pass for the other.
const SCalculateResult kRecordB = {2.0, 0.0, 2.0, 0.0, -2.0, 0.0, 0.0};

// ---------------------------------------------------------------------------
// The computation. Expected values are exact: every input below is a small
// integer, so every product and difference is exact and only the quotients
// round (to the nearest double of the true rational, written here as that
// quotient of literals). Angles that are multiples of pi carry a tolerance
// in radians; the others are atan of a literal quotient.

struct ComputeCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  SPosition2D p0, p1, p2;     // motor points
  SCalculateResult expected;  // all seven fields
  // Loosens lineAngle alone; the other six fields are compared exactly in every row.
  double angle_tol;           // radians; 0 = exact
};

// For a line through (xa, ya) and (xb, yb) the slope is (yb - ya) / (xb - xa) and the intercept
// (xb*ya - xa*yb) / (xb - xa). deltaY is p0.y - p1.y, and lineAngle is atan((slope1 - slope2) /
// (slope2*slope1 + 1)). Zero divisors are not special cases: a vertical first line gives slope1 =
// 1 / 0 = inf and intercept1 = 0 / 0 = NaN, and the NaN angle follows from inf in both parts of
// its quotient.
const ComputeCase kComputeCases[] = {
    {"Ordinary", {1, 2}, {3, 3}, {4, 7}, kRecordA, 0.0},
    {"MinusQuarterTurn",
     {0, 0},
     {1, 0},
     {2, 1},
     {0.0, 0.0, 1.0, -1.0, 0.0, 0.0, -kPi / 4},
     kAngleUlp},
    // slope2 * slope1 + 1 is exactly 0: atan(+inf).
    {"PlusHalfTurnFromZeroDenominator",
     {0, 0},
     {1, 1},
     {2, 0},
     {1.0, 0.0, -1.0, 2.0, -1.0, 0.0, kPi / 2},
     kAngleUlp},
    // The same with the turn the other way: atan(-inf).
    {"MinusHalfTurnFromZeroDenominator",
     {0, 0},
     {1, -1},
     {2, 0},
     {-1.0, 0.0, 1.0, -2.0, 1.0, 0.0, -kPi / 2},
     kAngleUlp},
    {"Collinear", {0, 0}, {1, 2}, {3, 6}, kRecordB, 0.0},
    {"VerticalFirstLine", {0, 0}, {0, 1}, {1, 1}, {kInf, kNaN, 0.0, 1.0, -1.0, 0.0, kNaN}, 0.0},
    {"VerticalFirstLineDownwards",
     {0, 1},
     {0, 0},
     {1, 0},
     {-kInf, kNaN, 0.0, 0.0, 1.0, 0.0, kNaN},
     0.0},
    // intercept2 = (1*1 - 1*2) / 0 = -inf; the angle is -inf / inf.
    {"VerticalSecondLine", {0, 0}, {1, 1}, {1, 2}, {1.0, 0.0, kInf, -kInf, -1.0, 0.0, kNaN}, 0.0},
    {"AllPointsEqual", {5, 5}, {5, 5}, {5, 5}, {kNaN, kNaN, kNaN, kNaN, 0.0, 0.0, kNaN}, 0.0},
    // The intercept is the quotient of the products' difference: the nearest
    // double to 2/3. Computing it as y0 - slope1 * x0 instead gives the next
    // double up, so this row catches a rearranged formula.
    {"InterceptFromProductsNotFromSlope",
     {1, 1},
     {4, 2},
     {7, 4},
     {1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, -2.0 / 3.0, -1.0, 0.0,
      std::atan((1.0 / 3.0 - 2.0 / 3.0) / (2.0 / 3.0 * (1.0 / 3.0) + 1.0))},
     0.0},
    // Large coordinates: products near 1e12 are still exact integers.
    {"LargeCoordinates",
     {1000000, 2000000},
     {1000003, 2000001},
     {1000004, 2000005},
     {1.0 / 3.0, 5000000.0 / 3.0, 4.0, -2000011.0, -1.0, 0.0,
      std::atan((1.0 / 3.0 - 4.0) / (4.0 * (1.0 / 3.0) + 1.0))},
     0.0},
};

// GoogleTest finds this overload through the argument's type and prints the row's name; without it
// a failure would show the struct as raw bytes.
void PrintTo(const ComputeCase& c, std::ostream* os) { *os << c.name; }

// The fixture is empty and only ties the suite to its row type. Each test builds its own
// calculator, so rows share no state.
class ComputeTable : public ::testing::TestWithParam<ComputeCase> {};

TEST_P(ComputeTable, RecordMatchesFormulas) {
  const ComputeCase& c = GetParam();
  // The constructor argument must not affect the result: the angle test below runs rows of this
  // table on calculators built without one.
  CMotorCalculator calc(7);
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition({c.p0, c.p1, c.p2});
  EXPECT_EQ(calc.CalculateResult(), 1);
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), c.expected, c.angle_tol));
}

INSTANTIATE_TEST_SUITE_P(Calculator, ComputeTable, ::testing::ValuesIn(kComputeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Independent check of the angle's meaning: the difference of the lines'
// inclinations from atan2 of their direction vectors, brought into
// [-pi/2, pi/2]. Holds to 1e-15 rad for every row without a vertical line.
TEST(CalculatorAngle, IsDifferenceOfInclinations) {
  for (const ComputeCase& c : kComputeCases) {
    // This also drops the row with three equal points, which has no direction to measure.
    if (c.p1.x == c.p0.x || c.p2.x == c.p1.x) continue;  // no inclination to compare
    SCOPED_TRACE(c.name);
    // A line's inclination repeats every pi, so whole multiples of pi may be added to the
    // difference without changing its meaning. For MinusQuarterTurn it is atan2(0, 1) - atan2(1,
    // 1) = -pi/4, already within range.
    double turn =
        std::atan2(c.p1.y - c.p0.y, c.p1.x - c.p0.x) - std::atan2(c.p2.y - c.p1.y, c.p2.x - c.p1.x);
    while (turn > kPi / 2) turn -= kPi;
    while (turn < -kPi / 2) turn += kPi;
    CMotorCalculator calc;
    calc.SetDesignPosition(kAnyDesign);
    calc.SetMotorPosition({c.p0, c.p1, c.p2});
    ASSERT_EQ(calc.CalculateResult(), 1);
    // At exactly +-pi/2 the sign is the formula's (atan of +-inf); compare
    // magnitudes there.
    const double angle = calc.GetCalculateResult()->lineAngle;
    // The 1e-12 only picks the branch; the angle itself must still agree to 1e-15. Close to pi/2 a
    // rounding error in turn can make the loops move it to the other end of the range, so its sign
    // carries no information.
    if (std::abs(std::abs(turn) - kPi / 2) < 1e-12) {
      EXPECT_NEAR(std::abs(angle), kPi / 2, 1e-15);
    } else {
      EXPECT_NEAR(angle, turn, 1e-15);
    }
  }
}

// ---------------------------------------------------------------------------
// Counts. The computation needs exactly three design and three motor points;
// otherwise it returns 0 and the record keeps the last successful values.

struct CountCase {
  const char* name;
  std::size_t design_count, motor_count;
  int result;
};

// Each side is tried with too few, too many and no points while the other has three. NeitherThree
// has 4 + 2 points, the same total as 3 + 3, so a check of the sum alone would not pass.
const CountCase kCountCases[] = {
    {"ThreeAndThree", 3, 3, 1}, {"TwoDesign", 2, 3, 0},    {"FourDesign", 4, 3, 0},
    {"NoDesign", 0, 3, 0},      {"TwoMotor", 3, 2, 0},     {"FiveMotor", 3, 5, 0},
    {"NoMotor", 3, 0, 0},       {"NeitherThree", 4, 2, 0},
};

// First three points are kMotorB; more points continue the line.
std::vector<SPosition2D> motor_points(std::size_t n) {
  std::vector<SPosition2D> points = kMotorB;
  // Below 3 this drops points from the end and the loop does not run: n = 2 leaves (0, 0) and (1,
  // 2). For n = 5 the loop fills in (3, 6), which repeats the third point, and (4, 8).
  points.resize(n);
  for (std::size_t i = 3; i < n; ++i) points[i] = {double(i), 2.0 * double(i)};
  return points;
}

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountTable : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTable, OnlyThreeAndThreeComputes) {
  const CountCase& c = GetParam();
  CMotorCalculator calc;
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorA);
  // A first success puts kRecordA in place, so that a later failure has a record to keep that is
  // neither zero nor kRecordB.
  ASSERT_EQ(calc.CalculateResult(), 1);

  calc.SetDesignPosition(std::vector<SPosition2D>(c.design_count, SPosition2D{1, 1}));
  // These points begin like kMotorB, so using the first three of five would give kRecordB where
  // the row expects kRecordA to survive.
  calc.SetMotorPosition(motor_points(c.motor_count));
  EXPECT_EQ(calc.CalculateResult(), c.result);
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), c.result ? kRecordB : kRecordA));
}

TEST_P(CountTable, FreshCalculatorKeepsZeroRecordOnFailure) {
  const CountCase& c = GetParam();
  CMotorCalculator calc;
  calc.SetDesignPosition(std::vector<SPosition2D>(c.design_count));
  calc.SetMotorPosition(motor_points(c.motor_count));
  EXPECT_EQ(calc.CalculateResult(), c.result);
  // With no earlier success, the record a failure leaves is the zero one the calculator started
  // with.
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), c.result ? kRecordB : SCalculateResult{}));
}

INSTANTIATE_TEST_SUITE_P(Calculator, CountTable, ::testing::ValuesIn(kCountCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// List setters: x values first, y values second; anything but three and
// three leaves the target as it was.

struct ListCase {
  const char* name;
  std::vector<double> x, y;
  bool accepted;
};

// FourAndFour and EmptyAndEmpty show that equal lengths are not enough; both lists must hold
// three. The last row shows that values are stored without a range check, though the sign of its
// -0.0 is not verified because == ignores it.
const ListCase kListCases[] = {
    {"ThreeAndThree", {1, 3, 4}, {2, 3, 7}, true},
    {"ThreeAndTwo", {1, 3, 4}, {2, 3}, false},
    {"TwoAndThree", {1, 3}, {2, 3, 7}, false},
    {"FourAndFour", {1, 3, 4, 5}, {2, 3, 7, 8}, false},
    {"EmptyAndEmpty", {}, {}, false},
    {"NonFiniteValuesAreStored", {kInf, kNaN, -0.0}, {-kInf, 1e308, 5e-324}, true},
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTable, MotorListSetter) {
  const ListCase& c = GetParam();
  CMotorCalculator calc;
  calc.SetMotorPosition(kMotorB);
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(c.x, c.y);
  // The lists are indexed only in accepted rows, which hold three values each; a shorter list
  // would be read past its end. A rejected row expects the points set beforehand.
  const std::vector<SPosition2D> expected =
      c.accepted ? std::vector<SPosition2D>{{c.x[0], c.y[0]}, {c.x[1], c.y[1]}, {c.x[2], c.y[2]}}
                 : kMotorB;
  EXPECT_TRUE(same_points(*calc.GetMotorPosition(), expected));
  // The design points must come through untouched, which shows that the setter writes to its own
  // target only.
  EXPECT_TRUE(same_points(*calc.GetDesignPosition(), kAnyDesign));
}

// Mirrors the motor test with the roles exchanged, so a setter that stored into the other list
// would fail in one of the two.
TEST_P(ListTable, DesignListSetter) {
  const ListCase& c = GetParam();
  CMotorCalculator calc;
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorB);
  calc.SetDesignPosition(c.x, c.y);
  const std::vector<SPosition2D> expected =
      c.accepted ? std::vector<SPosition2D>{{c.x[0], c.y[0]}, {c.x[1], c.y[1]}, {c.x[2], c.y[2]}}
                 : kAnyDesign;
  EXPECT_TRUE(same_points(*calc.GetDesignPosition(), expected));
  EXPECT_TRUE(same_points(*calc.GetMotorPosition(), kMotorB));
}

INSTANTIATE_TEST_SUITE_P(Calculator, ListTable, ::testing::ValuesIn(kListCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CalculatorListSetter, ListsGiveTheOrdinaryRecord) {
  CMotorCalculator calc;
  calc.SetDesignPosition({0, 0, 0}, {0, 0, 0});
  // The lists pair up by position into (1, 2), (3, 3) and (4, 7), the points of kMotorA.
  calc.SetMotorPosition({1, 3, 4}, {2, 3, 7});
  EXPECT_EQ(calc.CalculateResult(), 1);
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), kRecordA));
}

// ---------------------------------------------------------------------------
// Construction, vector setters, getters, Reset.

TEST(Calculator, NewCalculatorIsEmpty) {
  // Elements of an initializer list are const, so the loop variable is a modifiable copy, and the
  // checks run on copies of the two new calculators.
  for (CMotorCalculator calc : {CMotorCalculator(), CMotorCalculator(42)}) {
    EXPECT_TRUE(calc.GetDesignPosition()->empty());
    EXPECT_TRUE(calc.GetMotorPosition()->empty());
    EXPECT_TRUE(same_record(*calc.GetCalculateResult(), SCalculateResult{}));
    EXPECT_EQ(calc.CalculateResult(), 0);
    EXPECT_TRUE(same_record(*calc.GetCalculateResult(), SCalculateResult{}));
  }
}

// Unlike the list setters, the vector setters do not check the count; five points are stored and
// it is CalculateResult that refuses them.
TEST(Calculator, VectorSetterStoresAnyNumberOfPoints) {
  CMotorCalculator calc;
  const std::vector<SPosition2D> five = motor_points(5);
  calc.SetMotorPosition(five);
  calc.SetDesignPosition(five);
  EXPECT_TRUE(same_points(*calc.GetMotorPosition(), five));
  EXPECT_TRUE(same_points(*calc.GetDesignPosition(), five));
  EXPECT_EQ(calc.CalculateResult(), 0);
}

TEST(Calculator, OwnVectorPassedToSetterIsUnchanged) {
  CMotorCalculator calc;
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorA);
  // The argument is the calculator's own vector. A setter that took it by reference and emptied
  // its member before copying would lose the points here.
  calc.SetDesignPosition(*calc.GetDesignPosition());
  calc.SetMotorPosition(*calc.GetMotorPosition());
  EXPECT_TRUE(same_points(*calc.GetDesignPosition(), kAnyDesign));
  EXPECT_TRUE(same_points(*calc.GetMotorPosition(), kMotorA));
  EXPECT_EQ(calc.CalculateResult(), 1);
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), kRecordA));
}

TEST(Calculator, GettersPointIntoTheCalculatorAndShowCurrentContents) {
  CMotorCalculator calc;
  // The pointers are taken before anything is set and are not fetched again for the content
  // checks, so a caller may get them once and go on reading through them across setters and a
  // computation.
  const auto* design = calc.GetDesignPosition();
  const auto* motor = calc.GetMotorPosition();
  const auto* record = calc.GetCalculateResult();
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition({1, 3, 4}, {2, 3, 7});
  ASSERT_EQ(calc.CalculateResult(), 1);
  EXPECT_EQ(design, calc.GetDesignPosition());
  EXPECT_EQ(motor, calc.GetMotorPosition());
  EXPECT_EQ(record, calc.GetCalculateResult());
  EXPECT_TRUE(same_points(*motor, kMotorA));
  EXPECT_TRUE(same_record(*record, kRecordA));
}

TEST(Calculator, SettersLeaveTheRecordUntilTheNextComputation) {
  CMotorCalculator calc;
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorA);
  ASSERT_EQ(calc.CalculateResult(), 1);
  calc.SetMotorPosition(kMotorB);
  calc.SetDesignPosition({1, 2, 3}, {4, 5, 6});
  // Points and record disagree at this stage: the calculator holds kMotorB but still shows the
  // record of kMotorA until CalculateResult runs.
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), kRecordA));
  ASSERT_EQ(calc.CalculateResult(), 1);
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), kRecordB));
}

TEST(Calculator, ResetEmptiesVectorsAndZeroesRecord) {
  CMotorCalculator calc(3);
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorA);
  ASSERT_EQ(calc.CalculateResult(), 1);
  calc.Reset();
  EXPECT_TRUE(calc.GetDesignPosition()->empty());
  EXPECT_TRUE(calc.GetMotorPosition()->empty());
  // Reset goes further than a failed computation, which would have kept kRecordA.
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), SCalculateResult{}));
  EXPECT_EQ(calc.CalculateResult(), 0);
}

// ---------------------------------------------------------------------------
// Copies are deep and complete.

CMotorCalculator computed_a() {
  CMotorCalculator calc(5);
  calc.SetDesignPosition(kAnyDesign);
  calc.SetMotorPosition(kMotorA);
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
  // in a function that returns one.
  EXPECT_EQ(calc.CalculateResult(), 1);
  return calc;
}

// Failures are reported at these lines and not at the caller's, so the name of the running test
// tells which object was being checked.
void expect_holds_a(CMotorCalculator& calc) {
  EXPECT_TRUE(same_points(*calc.GetDesignPosition(), kAnyDesign));
  EXPECT_TRUE(same_points(*calc.GetMotorPosition(), kMotorA));
  EXPECT_TRUE(same_record(*calc.GetCalculateResult(), kRecordA));
}

TEST(CalculatorCopy, CopyConstructorCopiesEverythingDeeply) {
  CMotorCalculator source = computed_a();
  CMotorCalculator copy(source);
  expect_holds_a(copy);
  // Equal contents could also come from one shared vector; different addresses rule that out.
  EXPECT_NE(copy.GetMotorPosition(), source.GetMotorPosition());
  // Both point lists and the record of the copy are changed before the source is checked, so
  // sharing any of the three would show.
  copy.SetMotorPosition(kMotorB);
  copy.SetDesignPosition({1, 2, 3}, {4, 5, 6});
  ASSERT_EQ(copy.CalculateResult(), 1);
  expect_holds_a(source);
}

TEST(CalculatorCopy, AssignmentReplacesEverything) {
  CMotorCalculator source = computed_a();
  CMotorCalculator target(9);
  // The target starts with five design points, different motor points and a zero record, so a part
  // that the assignment skipped or merely added to would differ from the source.
  target.SetDesignPosition(motor_points(5));
  target.SetMotorPosition(kMotorB);
  target = source;
  expect_holds_a(target);
  target.Reset();
  expect_holds_a(source);
}

TEST(CalculatorCopy, AssignmentOfEmptyClearsTarget) {
  CMotorCalculator target = computed_a();
  // Empty contents must replace full ones: an assignment that passed over empty vectors would
  // leave the points of kMotorA behind.
  const CMotorCalculator empty;
  target = empty;
  EXPECT_TRUE(target.GetDesignPosition()->empty());
  EXPECT_TRUE(target.GetMotorPosition()->empty());
  EXPECT_TRUE(same_record(*target.GetCalculateResult(), SCalculateResult{}));
}

TEST(CalculatorCopy, SelfAssignmentChangesNothing) {
  CMotorCalculator calc = computed_a();
  // An assignment that released its own contents before copying would lose them here. Going
  // through a reference avoids the warning some compilers give for a plain calc = calc.
  CMotorCalculator& alias = calc;
  calc = alias;
  expect_holds_a(calc);
}

}  // namespace
