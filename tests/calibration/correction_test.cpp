// Correction of points, single and batch, and the box index behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "calibration/box_index.h"
#include "calibration/cell_geometry.h"
#include "motorcal/motor_calibrator.h"

namespace {

using Points = std::vector<SPosition2D>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Design (0,0),(1,0),(0,1),(1,1); motor (0,0),(1,0),(0,1),(2,2).
CMotorCalibrator perspective_cell() {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1}, {0, 1});
  c.SetMotorPosition(Points{{0, 0}, {1, 0}, {0, 1}, {2, 2}});
  EXPECT_EQ(c.CalculateCoefficient(), 0);
  return c;
}

struct CorrectionCase {
  const char* name;
  bool forward;
  SPosition2D in;
  int ok;
  SPosition2D out;  // expected (exact fractions); the input when ok == 0
};

const CorrectionCase kPerspectiveCases[] = {
    {"f_inside", true, {1, 1}, 1, {0.75, 0.75}},
    {"f_far_corner", true, {2, 2}, 1, {1, 1}},
    {"f_box_corner", true, {0, 2}, 1, {0, 1.5}},
    {"f_box_not_quad", true, {1.5, 0.5}, 1, {9.0 / 8, 3.0 / 8}},
    {"f_outside", true, {2.5, 1}, 0, {2.5, 1}},
    {"f_nan_x", true, {kNaN, 1}, 0, {kNaN, 1}},
    {"f_nan_y", true, {0, kNaN}, 0, {0, kNaN}},
    {"f_infinite", true, {kInf, 1}, 0, {kInf, 1}},
    {"b_inside", false, {0.75, 0.75}, 1, {1, 1}},
    {"b_corner", false, {1, 1}, 1, {2, 2}},
    {"b_outside", false, {2, 2}, 0, {2, 2}},
};

void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class PerspectiveTable : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(PerspectiveTable, SingleAndBatchAgree) {
  const CorrectionCase& c = GetParam();
  CMotorCalibrator cal = perspective_cell();
  double x = c.in.x, y = c.in.y;
  const int ok = c.forward ? cal.FCalibratePosition(x, y) : cal.BCalibratePosition(x, y);
  EXPECT_EQ(ok, c.ok);
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  const double tol = 1e-15;  // grid units
  if (c.ok) {
    EXPECT_NEAR(x, c.out.x, tol);
    EXPECT_NEAR(y, c.out.y, tol);
  } else {
    EXPECT_TRUE(same(x, c.in.x) && same(y, c.in.y));
  }
  Points batch = {c.in};
  bool found[1] = {!c.ok};
  const int n =
      c.forward ? cal.FCalibratePositions(batch, found) : cal.BCalibratePositions(batch, found);
  EXPECT_EQ(n, c.ok);
  EXPECT_EQ(found[0], c.ok == 1);
  EXPECT_TRUE(same(batch[0].x, x) && same(batch[0].y, y));
}

INSTANTIATE_TEST_SUITE_P(Correction, PerspectiveTable, ::testing::ValuesIn(kPerspectiveCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, SharedEdgeGoesToTheLowerRecord) {
  CMotorCalibrator c;
  c.SetDesignPosition({0, 1}, {0, 1, 2});
  c.SetMotorPosition(*c.GetDesignPosition());
  c.SetMotorPosition(5, {3, 1});
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  double x = 1, y = 0.5;  // on the edge shared by records 0 and 1
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  EXPECT_NEAR(x, 1, 1e-15);
  EXPECT_NEAR(y, 0.5, 1e-15);  // record 1 would give 2/3
  x = 2, y = 0.5;
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  EXPECT_NEAR(x, 5.0 / 3, 1e-15);
  EXPECT_NEAR(y, 2.0 / 3, 1e-15);
}

TEST(Correction, EmptyCalibratorFindsNothing) {
  CMotorCalibrator c;
  double x = 0, y = 0;
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
  EXPECT_EQ(c.BCalibratePosition(x, y), 0);
  Points none;
  EXPECT_EQ(c.FCalibratePositions(none), 0);
}

TEST(Correction, BatchChecksTheFlagSpan) {
  CMotorCalibrator c = perspective_cell();
  Points pts = {{1, 1}, {5, 5}, {2, 2}};
  bool wrong[2] = {false, false};
  EXPECT_EQ(c.FCalibratePositions(pts, wrong), 0);
  EXPECT_EQ(pts[0].x, 1);  // untouched
  bool found[3];
  EXPECT_EQ(c.FCalibratePositions(pts, found), 2);
  EXPECT_TRUE(found[0]);
  EXPECT_FALSE(found[1]);
  EXPECT_TRUE(found[2]);
  EXPECT_EQ(pts[1].x, 5);
  Points again = {{1, 1}, {5, 5}};
  EXPECT_EQ(c.FCalibratePositions(again), 1);  // flags are optional
}

// Records as a file may hold them: written with the reader's keys.
std::string write_result_file(const std::string& name, const std::vector<std::string>& records) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream out(path);
  out << "CALIBRATE_COUNT=" << records.size() << "\n";
  for (const std::string& r : records) out << r;
  return path;
}

std::string record_text(int i, const double c[9], SPosition2D start, SPosition2D end) {
  char key[64];
  std::string s;
  auto num = [](double v) {
    if (std::isnan(v)) return std::string("nan");
    if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  const char* names[4] = {"START_POS_X", "START_POS_Y", "END_POS_X", "END_POS_Y"};
  const double values[4] = {start.x, start.y, end.x, end.y};
  for (int f = 0; f < 4; ++f) {
    std::snprintf(key, sizeof key, "CALI_%s_%02d=", names[f], i);
    s += key + num(values[f]) + "\n";
  }
  for (int j = 0; j < 9; ++j) {
    std::snprintf(key, sizeof key, "CALI_COEFFICIENT_%02d_%02d=", i, j);
    s += key + num(c[j]) + "\n";
  }
  return s;
}

TEST(Correction, LoadedRecordsAreUsedAsStored) {
  const double c8_is_2[9] = {1, 0, 0, 0, 1, 0, 0, 0, 2};
  const double w_is_0[9] = {0, 0, 1, 0, 0, 1, 0, 0, 0};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::string path = write_result_file(
      "correction_loaded.cal",
      {record_text(0, identity, {kNaN, 0}, {10, 10}),  // NaN bound: contains nothing
       record_text(1, c8_is_2, {0, 0}, {4, 4}), record_text(2, w_is_0, {5, 5}, {6, 6}),
       record_text(3, identity, {-kInf, -kInf}, {kInf, kInf})});
  CMotorCalibrator c;
  ASSERT_EQ(c.LoadCalibrateResultF(path), 1);
  ASSERT_EQ(c.GetForwardResult()->size(), 4u);
  double x = 2, y = 4;
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  x = 5.5, y = 5.5;
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  EXPECT_EQ(x, kInf);
  EXPECT_EQ(y, kInf);
  x = -1e300, y = 7;  // only the infinite box holds it
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  EXPECT_EQ(x, -1e300);
  x = kNaN;
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
  std::remove(path.c_str());
}

// A NaN that an operation makes (inf * 0) and one it carries (c1) meet in
// one sum: which of them came out used to depend on how the compiler
// ordered the operands, so single and batch calls gave NaNs of either sign.
TEST(Correction, ANaNResultIsTheOneQuietNaN) {
  const double nan_c1[9] = {0, kNaN, 0, 0, 0, 0, 0, 0, 0};
  const std::string path =
      write_result_file("correction_nan.cal", {record_text(0, nan_c1, {0, -kInf}, {kInf, kInf})});
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const std::uint64_t quiet = bits(std::numeric_limits<double>::quiet_NaN());
  const Points probes = {{0, 0}, {kInf, kInf}, {0, kInf}, {1e308, -1e308}};
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    CMotorCalibrator c;
    ASSERT_EQ(forward ? c.LoadCalibrateResultF(path) : c.LoadCalibrateResultB(path), 1);
    Points batch = probes;
    ASSERT_EQ(forward ? c.FCalibratePositions(batch) : c.BCalibratePositions(batch),
              static_cast<int>(probes.size()));
    for (std::size_t k = 0; k < probes.size(); ++k) {
      double x = probes[k].x, y = probes[k].y;
      ASSERT_EQ(forward ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y), 1);
      EXPECT_EQ(bits(x), quiet) << k;
      EXPECT_EQ(bits(y), quiet) << k;
      EXPECT_EQ(bits(batch[k].x), quiet) << k;
      EXPECT_EQ(bits(batch[k].y), quiet) << k;
    }
  }
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Which record corrects a point: of the records whose box (with area) holds
// it, the lowest-numbered whose region holds it too, else the lowest of them.

// The rule in its plainest form; the geometry has its own tests.
std::ptrdiff_t plain_scan(const std::vector<SCalibrateResult>& records, double x, double y,
                          bool regions = true) {
  std::ptrdiff_t first_box = -1;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    if (!(r.startPos.x < r.endPos.x && r.startPos.y < r.endPos.y)) continue;  // no area
    if (!(x >= r.startPos.x && x <= r.endPos.x && y >= r.startPos.y && y <= r.endPos.y)) continue;
    if (!regions || motorcal::detail::region_contains(r.region, x, y))
      return static_cast<std::ptrdiff_t>(k);
    if (first_box < 0) first_box = static_cast<std::ptrdiff_t>(k);
  }
  return first_box;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Corrects `in` with the calibrator (single and batch) and checks that
// record `want` of that direction did it (-1: not found, left unchanged).
void expect_corrected_by(CMotorCalibrator& c, bool forward, SPosition2D in, std::ptrdiff_t want) {
  const auto& records = forward ? *c.GetForwardResult() : *c.GetBackwardResult();
  double ex = in.x, ey = in.y;
  if (want >= 0) motorcal::detail::apply_transform(records[static_cast<std::size_t>(want)], ex, ey);
  double x = in.x, y = in.y;
  EXPECT_EQ(forward ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y), want >= 0 ? 1 : 0);
  EXPECT_TRUE(same_bits(x, ex) && same_bits(y, ey)) << "(" << x << ", " << y << ")";
  Points batch = {in};
  bool found[1] = {want < 0};
  EXPECT_EQ(forward ? c.FCalibratePositions(batch, found) : c.BCalibratePositions(batch, found),
            want >= 0 ? 1 : 0);
  EXPECT_EQ(found[0], want >= 0);
  EXPECT_TRUE(same_bits(batch[0].x, ex) && same_bits(batch[0].y, ey));
}

enum class Fixture { overlap, folded, crossed };

// 3 x 3 points at pitch 10, motor = design except the middle point at
// (13, 12) and element 2 at (20, -2): the cells' boxes overlap widely.
// 2 x 3 points at pitch 10, motor = design except element 4 at (3, 3)
// (cell 0 folded), or elements 0 and 1 swapped (cell 0 crossed).
CMotorCalibrator rule_fixture(Fixture f) {
  CMotorCalibrator c;
  if (f == Fixture::overlap) {
    c.SetDesignPosition({0, 10, 20}, {0, 10, 20});
    c.SetMotorPosition(*c.GetDesignPosition());
    c.SetMotorPosition(4, {13, 12});
    c.SetMotorPosition(2, {20, -2});
    EXPECT_EQ(c.CalculateCoefficient(), 0);
  } else {
    c.SetDesignPosition({0, 10}, {0, 10, 20});
    c.SetMotorPosition(*c.GetDesignPosition());
    if (f == Fixture::folded) {
      c.SetMotorPosition(4, {3, 3});
    } else {
      c.SetMotorPosition(0, {10, 0});
      c.SetMotorPosition(1, {0, 0});
    }
    EXPECT_EQ(c.CalculateCoefficient(), 1);  // cell 0 fails, both ways
  }
  return c;
}

struct RuleCase {
  const char* name;
  Fixture fixture;
  bool forward;
  SPosition2D in;
  std::ptrdiff_t record;  // the record that corrects it, -1 none
};

const RuleCase kRuleCases[] = {
    // Exactly on the slanted edge (10, 0)-(13, 12) shared by cells 0 and 1.
    {"shared_edge_lower_cell", Fixture::overlap, true, {11.5, 6}, 0},
    // In cell 0's box, but inside cell 1's quadrilateral.
    {"lower_box_higher_cell", Fixture::overlap, true, {12, 6}, 1},
    {"lower_box_higher_cell_2", Fixture::overlap, true, {13, 1}, 1},
    {"shared_corner_of_four", Fixture::overlap, true, {13, 12}, 0},
    {"top_right_cell", Fixture::overlap, true, {12, 13}, 2},
    {"beyond_the_outer_edge_in_a_box", Fixture::overlap, true, {11, -0.5}, 1},
    {"in_no_box", Fixture::overlap, true, {5, -0.5}, -1},
    {"design_shared_edge", Fixture::overlap, false, {10, 5}, 0},
    {"design_centre", Fixture::overlap, false, {10, 10}, 0},
    {"design_right_cell", Fixture::overlap, false, {15, 5}, 1},
    // Cell 0 folded: its points are not corrected through a pole.
    {"folded_cell_holds_nothing", Fixture::folded, true, {1, 1}, -1},
    {"folded_origin", Fixture::folded, true, {0, 0}, -1},
    {"next_cell_box_only", Fixture::folded, true, {5, 5}, 1},
    {"next_cell_region", Fixture::folded, true, {12, 5}, 1},
    {"folded_design_side", Fixture::folded, false, {5, 5}, -1},
    // Cell 0 crossed: cell 1 spans (0, 0)-(20, 10) and takes what it holds.
    {"crossed_on_next_diagonal", Fixture::crossed, true, {5, 5}, 1},
    {"crossed_in_next_region", Fixture::crossed, true, {5, 2}, 1},
    {"crossed_next_box_only", Fixture::crossed, true, {2, 5}, 1},
    {"crossed_design_side", Fixture::crossed, false, {5, 5}, -1},
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, ChoosesTheCellThatHoldsThePoint) {
  const RuleCase& r = GetParam();
  CMotorCalibrator c = rule_fixture(r.fixture);
  expect_corrected_by(c, r.forward, r.in, r.record);
  // Saved and loaded, the records choose the same way.
  const std::string path = ::testing::TempDir() + "correction_rule_" + r.name + ".cal";
  ASSERT_EQ(r.forward ? c.SaveCalibrateResultF(path) : c.SaveCalibrateResultB(path), 1);
  CMotorCalibrator loaded;
  ASSERT_EQ(r.forward ? loaded.LoadCalibrateResultF(path) : loaded.LoadCalibrateResultB(path), 1);
  expect_corrected_by(loaded, r.forward, r.in, r.record);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Correction, RuleTable, ::testing::ValuesIn(kRuleCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Both directions' records of from saved to files and loaded into into;
// the files are removed.
void save_and_load(CMotorCalibrator& from, CMotorCalibrator& into, const std::string& tag) {
  const std::string f = ::testing::TempDir() + tag + "_f.cal";
  const std::string b = ::testing::TempDir() + tag + "_b.cal";
  ASSERT_EQ(from.SaveCalibrateResultF(f), 1);
  ASSERT_EQ(from.SaveCalibrateResultB(b), 1);
  ASSERT_EQ(into.LoadCalibrateResultF(f), 1);
  ASSERT_EQ(into.LoadCalibrateResultB(b), 1);
  std::remove(f.c_str());
  std::remove(b.c_str());
}

struct OriginCase {
  const char* name;
  double first_line;  // grid lines first_line + 10 k, k = 0..3
  bool reload;
  SPosition2D forward, backward;  // corrections of (0, 0); NaN: not found
};

const OriginCase kOriginCases[] = {
    {"computed", -15, false, {-0.1, -0.1}, {0.1, 0.1}},
    {"saved_and_loaded", -15, true, {-0.1, -0.1}, {0.1, 0.1}},
    {"grid_away_from_origin", 100, false, {kNaN, kNaN}, {kNaN, kNaN}},
    {"grid_away_reloaded", 100, true, {kNaN, kNaN}, {kNaN, kNaN}},
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class OriginTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTable, FailedCellsDoNotHoldTheOrigin) {
  // Motor = design + (0.1, 0.1); one NaN measurement fails cell 0.
  const OriginCase& o = GetParam();
  std::vector<double> lines;
  for (int k = 0; k < 4; ++k) lines.push_back(o.first_line + 10 * k);
  CMotorCalibrator c;
  c.SetDesignPosition(lines, lines);
  Points motor = *c.GetDesignPosition();
  for (SPosition2D& p : motor) p = {p.x + 0.1, p.y + 0.1};
  motor[0] = {kNaN, kNaN};
  c.SetMotorPosition(motor);
  ASSERT_EQ(c.CalculateCoefficient(), 1);
  if (o.reload) {
    CMotorCalibrator loaded;
    ASSERT_NO_FATAL_FAILURE(save_and_load(c, loaded, std::string("origin_") + o.name));
    c = loaded;
  }
  for (const bool forward : {true, false}) {
    const SPosition2D want = forward ? o.forward : o.backward;
    double x = 0, y = 0;
    const int ok = forward ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y);
    EXPECT_EQ(ok, std::isnan(want.x) ? 0 : 1) << (forward ? "forward" : "backward");
    if (ok) {
      EXPECT_NEAR(x, want.x, 1e-12);
      EXPECT_NEAR(y, want.y, 1e-12);
    } else {
      EXPECT_TRUE(x == 0 && y == 0);
    }
    // A point inside the failed cell is not found.
    x = o.first_line + 4, y = o.first_line + 4;
    EXPECT_EQ(forward ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Correction, OriginTable, ::testing::ValuesIn(kOriginCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct DistortedCase {
  const char* name;
  int rows, cols;
  double pitch, degrees, bow;  // rotation about the origin; bow in pitches
};

const DistortedCase kDistortedCases[] = {
    {"rotated_bowed_20x20", 20, 20, 1000, 2, 0.04},
    {"strong_13x17", 13, 17, 2500, 6, 0.3},
    {"far_from_origin_9x9", 9, 9, 1e-3, 30, 0.2},
};

// Motor point for design point (x, y): rotated, bowed along both axes and
// shifted by (offset, offset).
SPosition2D distorted(const DistortedCase& d, double x, double y, double offset) {
  const double a = d.degrees * 3.141592653589793 / 180;
  const double w = d.pitch * (d.cols - 1), h = d.pitch * (d.rows - 1);
  const double u = x / w, v = y / h;
  const double bx = d.bow * d.pitch * 4 * v * (1 - v), by = d.bow * d.pitch * 4 * u * (1 - u);
  return {offset + std::cos(a) * x - std::sin(a) * y + bx,
          offset + std::sin(a) * x + std::cos(a) * y + by};
}

void PrintTo(const DistortedCase& c, std::ostream* os) { *os << c.name; }

class DistortedGrid : public ::testing::TestWithParam<DistortedCase> {};

TEST_P(DistortedGrid, ForwardThenBackwardReturnsThePoint) {
  // Boxes of neighbouring cells overlap widely here. A point strictly inside
  // cell k's motor quadrilateral is corrected by cell k in both directions,
  // so forward then backward comes back to within rounding.
  const DistortedCase& d = GetParam();
  const double offset = d.pitch < 1 ? 1e3 : 0;
  std::vector<double> rows, cols;
  for (int i = 0; i < d.rows; ++i) rows.push_back(d.pitch * i);
  for (int j = 0; j < d.cols; ++j) cols.push_back(d.pitch * j);
  CMotorCalibrator c;
  c.SetDesignPosition(rows, cols);
  Points motor;
  for (const SPosition2D& p : *c.GetDesignPosition())
    motor.push_back(distorted(d, p.x, p.y, offset));
  c.SetMotorPosition(motor);
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  const auto& fwd = *c.GetForwardResult();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> t(0.001, 0.999);
  const std::size_t cells = fwd.size();
  int overlapping = 0;
  for (std::size_t k = 0; k < cells; ++k) {
    const auto& q = fwd[k].region;
    for (int n = 0; n < 8; ++n) {
      // Bilinear point of the cell: strictly inside its convex quadrilateral.
      const double s = t(rng), r = t(rng);
      const SPosition2D p = {
          (1 - r) * ((1 - s) * q[0].x + s * q[1].x) + r * ((1 - s) * q[2].x + s * q[3].x),
          (1 - r) * ((1 - s) * q[0].y + s * q[1].y) + r * ((1 - s) * q[2].y + s * q[3].y)};
      if (k > 0 && plain_scan(fwd, p.x, p.y, false) < static_cast<std::ptrdiff_t>(k)) ++overlapping;
      expect_corrected_by(c, true, p, static_cast<std::ptrdiff_t>(k));
      double x = p.x, y = p.y;
      ASSERT_EQ(c.FCalibratePosition(x, y), 1);
      ASSERT_EQ(c.BCalibratePosition(x, y), 1);
      const double magnitude = std::max(std::fabs(p.x), std::fabs(p.y));
      ASSERT_NEAR(x, p.x, 1e-9 * magnitude) << "cell " << k;
      ASSERT_NEAR(y, p.y, 1e-9 * magnitude) << "cell " << k;
    }
  }
  EXPECT_GT(overlapping, 0);  // the fixture has points in lower cells' boxes

  // Saved and loaded, the records correct every point bit for bit alike.
  CMotorCalibrator loaded;
  ASSERT_NO_FATAL_FAILURE(save_and_load(c, loaded, std::string("distorted_") + d.name));
  for (std::size_t k = 0; k < cells; ++k) {
    const auto& q = fwd[k].region;
    const SPosition2D p = {(q[0].x + q[1].x + q[2].x + q[3].x) / 4,
                           (q[0].y + q[1].y + q[2].y + q[3].y) / 4};
    double x = p.x, y = p.y, lx = p.x, ly = p.y;
    ASSERT_EQ(c.FCalibratePosition(x, y), 1);
    ASSERT_EQ(loaded.FCalibratePosition(lx, ly), 1);
    ASSERT_TRUE(same_bits(x, lx) && same_bits(y, ly)) << "cell " << k;
    ASSERT_EQ(c.BCalibratePosition(x, y), 1);
    ASSERT_EQ(loaded.BCalibratePosition(lx, ly), 1);
    ASSERT_TRUE(same_bits(x, lx) && same_bits(y, ly)) << "cell " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Correction, DistortedGrid, ::testing::ValuesIn(kDistortedCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The index returns what the plain pass returns.

// Records of a distorted grid (jitter up to `jitter` pitches, coordinates on
// a quarter lattice so that edge midpoints are exact; cells that fold fail),
// with some turned into records a file might hold.
std::vector<SCalibrateResult> grid_records(std::mt19937_64& rng, int rows, int cols, double jitter,
                                           bool odd, double offset = 0, bool uneven = false,
                                           bool mistyped = false) {
  // Uneven: columns 5, 5, 2, 5, 5, 2, ... apart.
  std::vector<double> r, c;
  for (int i = 0; i < rows; ++i) r.push_back(offset + 4.0 * i);
  for (int j = 0; j < cols; ++j) c.push_back(offset + (uneven ? 4.0 * j + j % 3 : 4.0 * j));
  CMotorCalibrator cal;
  cal.SetDesignPosition(r, c);
  std::uniform_real_distribution<double> shake(-4 * jitter, 4 * jitter), pick(0, 1);
  Points motor = *cal.GetDesignPosition();
  for (SPosition2D& p : motor)
    p = {p.x + std::round(4 * shake(rng)) / 4, p.y + std::round(4 * shake(rng)) / 4};
  if (mistyped) {
    // Points typed far off, beyond each side of the grid: the cells beside
    // them are slivers across it, in the overflow list.
    const auto at = [&](int i, int j) -> SPosition2D& { return motor[i * cols + j]; };
    at(rows / 2, cols / 2) = {offset + 3e3, offset + 2e3};
    at(1, 1) = {offset - 500, offset + 7};
    at(rows - 2, cols - 3) = {offset + 50, offset - 900};
  }
  cal.SetMotorPosition(motor);
  cal.CalculateCoefficient();
  std::vector<SCalibrateResult> records = *cal.GetForwardResult();
  if (!odd) return records;
  for (SCalibrateResult& rec : records) {
    const double p = pick(rng);
    if (p < 0.04)
      rec = SCalibrateResult{};  // failed
    else if (p < 0.06)
      rec.endPos = {rec.endPos.x + 1e6, rec.endPos.y + 3e5};  // huge box around its region
    else if (p < 0.08)
      rec.startPos.x = -kInf;
    else if (p < 0.09)
      rec.endPos.y = kNaN;
    else if (p < 0.10)
      std::swap(rec.startPos.x, rec.endPos.x);  // inverted
    else if (p < 0.11)
      rec.endPos.x = rec.startPos.x;  // a segment
    else if (p < 0.13 && rec.region.size() == 4)
      rec.region[3] = rec.region[0];  // folded region, box kept
    else if (p < 0.15 && rec.region.size() == 4)
      std::swap(rec.region[0], rec.region[1]);  // crossed region
    else if (p < 0.17)
      for (SPosition2D& q : rec.region) q.x += 6;  // region partly outside its box
    else if (p < 0.18 && !rec.region.empty())
      rec.region.pop_back();
    else if (p < 0.19)
      rec.startPos = {rec.startPos.x - 40, rec.startPos.y - 1e3};  // far-reaching box
  }
  return records;
}

Points probe_points(std::mt19937_64& rng, const std::vector<SCalibrateResult>& records,
                    double offset = 0) {
  std::uniform_real_distribution<double> pos(offset - 12, offset + 100);
  Points pts = {{0, 0},         {kNaN, 0},       {0, kNaN}, {kInf, 0},
                {-kInf, -kInf}, {1e308, -1e308}, {-0.0, 0}};
  for (int k = 0; k < 1500; ++k) pts.push_back({pos(rng), pos(rng)});
  // Exactly on box edges and corners, region corners and edge midpoints.
  for (const auto& r : records) {
    pts.push_back(r.startPos);
    pts.push_back(r.endPos);
    pts.push_back({r.startPos.x, r.endPos.y});
    pts.push_back({std::nextafter(r.endPos.x, kInf), r.startPos.y});
    for (std::size_t k = 0; k < r.region.size(); ++k) {
      const SPosition2D a = r.region[k], b = r.region[(k + 1) % r.region.size()];
      pts.push_back(a);
      pts.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
      pts.push_back({std::nextafter(a.x, kInf), a.y});
    }
  }
  return pts;
}

struct IndexCase {
  const char* name;
  int rows, cols;
  double jitter;  // in pitches
  bool odd;
  // Far out, the floats in which the index keeps rectangles inside cells
  // are coarser than the cells.
  double offset = 0;
  bool uneven = false;
  bool mistyped = false;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IndexEquivalence : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexEquivalence, SameRecordAsPlainScan) {
  const IndexCase& c = GetParam();
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 4; ++round) {
    const auto records =
        grid_records(rng, c.rows, c.cols, c.jitter, c.odd, c.offset, c.uneven, c.mistyped);
    const motorcal::detail::BoxIndex index(records);
    for (const SPosition2D& p : probe_points(rng, records, c.offset)) {
      ASSERT_EQ(index.find(records, p.x, p.y), plain_scan(records, p.x, p.y))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
      ASSERT_EQ(index.find_box(records, p.x, p.y), plain_scan(records, p.x, p.y, false))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
      ASSERT_EQ(motorcal::detail::scan_record(records, p.x, p.y), plain_scan(records, p.x, p.y));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Correction, IndexEquivalence,
    ::testing::Values(
        IndexCase{"single_cell", 2, 2, 0.2, false}, IndexCase{"exact_lattice", 20, 20, 0, false},
        IndexCase{"exact_lattice_odd", 17, 23, 0, true}, IndexCase{"distorted", 20, 20, 0.3, false},
        IndexCase{"folding", 20, 20, 0.6, false}, IndexCase{"odd_records", 24, 20, 0.3, true},
        IndexCase{"odd_few", 3, 4, 0.3, true}, IndexCase{"odd_row", 2, 60, 0.45, true},
        IndexCase{"lattice_1e6_out", 20, 20, 0, false, 1e6},
        IndexCase{"uneven_lattice", 20, 30, 0, false, 0, true},
        IndexCase{"uneven_lattice_odd", 20, 30, 0, true, 0, true},
        IndexCase{"lattice_row", 2, 60, 0, false}, IndexCase{"lattice_column", 60, 2, 0, false},
        IndexCase{"distorted_1e6_out", 20, 20, 0.3, false, 1e6},
        IndexCase{"distorted_3e7_out", 20, 20, 0.3, true, 3e7},
        IndexCase{"mistyped_points", 20, 20, 0.3, false, 0, false, true},
        IndexCase{"mistyped_points_odd", 24, 20, 0.3, true, 0, false, true}),
    [](const auto& i) { return std::string(i.param.name); });

// Grids so small or so large that the turns of their cells underflow or
// overflow: the index works on coordinates scaled by a power of two, and
// still returns what the plain pass returns, for points that scale exactly,
// points that round (tiny beside a huge grid) and points that overflow.
// Boxes and regions times f; the matrices are left as they are.
void scale_records(std::vector<SCalibrateResult>& records, double f) {
  for (SCalibrateResult& r : records) {
    r.startPos = {r.startPos.x * f, r.startPos.y * f};
    r.endPos = {r.endPos.x * f, r.endPos.y * f};
    for (SPosition2D& q : r.region) q = {q.x * f, q.y * f};
  }
}

struct ScaleCase {
  const char* name;
  double pitch;
  bool odd;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaledIndexEquivalence : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledIndexEquivalence, SameRecordAsPlainScan) {
  const ScaleCase& c = GetParam();
  std::mt19937_64 rng(4321);
  const double f = c.pitch / 4;  // grid_records() makes cells 4 apart
  for (int round = 0; round < 3; ++round) {
    auto records = grid_records(rng, 20, 20, 0.3, c.odd);
    scale_records(records, f);
    const motorcal::detail::BoxIndex index(records);
    if (!c.odd) {  // indexed in a scaled frame, not left to a plain pass
      EXPECT_EQ(index.frame_scale() != 1, c.pitch < 1e-100 || c.pitch > 1e100);
    }
    Points pts = probe_points(rng, records);
    std::uniform_real_distribution<double> pos(-12, 100);
    for (int k = 0; k < 1500; ++k) pts.push_back({pos(rng) * f, pos(rng) * f});
    for (const double tiny : {4.9e-324, -1e-310, 1e-300, -0.0})
      pts.insert(pts.end(), {{tiny, 40 * f}, {40 * f, tiny}, {tiny, tiny}});
    for (const SPosition2D& p : pts) {
      ASSERT_EQ(index.find(records, p.x, p.y), plain_scan(records, p.x, p.y))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
      ASSERT_EQ(index.find_box(records, p.x, p.y), plain_scan(records, p.x, p.y, false))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
    }
    // The batch's steps (begin, settle, then find) agree too.
    for (const SPosition2D& p : pts) {
      motorcal::detail::BoxIndex::Pending pending;
      index.begin(p.x, p.y, pending);
      index.settle(records, pending);
      const std::ptrdiff_t got = pending.record == motorcal::detail::BoxIndex::Pending::kOpen
                                     ? index.find(records, p.x, p.y)
                                     : pending.record;
      ASSERT_EQ(got, plain_scan(records, p.x, p.y)) << "(" << p.x << ", " << p.y << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Correction, ScaledIndexEquivalence,
                         ::testing::Values(ScaleCase{"pitch_1", 1, false},
                                           ScaleCase{"pitch_1e_160", 1e-160, false},
                                           ScaleCase{"pitch_1e_300", 1e-300, false},
                                           ScaleCase{"pitch_1e_300_odd", 1e-300, true},
                                           ScaleCase{"subnormal_pitch", 1e-310, false},
                                           ScaleCase{"subnormal_pitch_odd", 1e-310, true},
                                           ScaleCase{"pitch_1e154", 1e154, false},
                                           ScaleCase{"pitch_1e300", 1e300, false},
                                           ScaleCase{"pitch_1e300_odd", 1e300, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, IndexOnDegenerateExtents) {
  // Boxes along one thin vertical strip; boxes without area (segments,
  // points) hold nothing.
  std::vector<SCalibrateResult> strip(5), segments(5), dots(3);
  for (int k = 0; k < 5; ++k) {
    strip[k].startPos = segments[k].startPos = {0, double(k)};
    strip[k].endPos = {4e-320, k + 1.0};  // too thin for buckets per unit
    segments[k].endPos = {0, k + 1.0};
  }
  const motorcal::detail::BoxIndex si(strip), gi(segments), di(dots);
  EXPECT_EQ(si.find(strip, 0, 3), 2);
  EXPECT_EQ(si.find(strip, 4e-320, 5), 4);
  EXPECT_EQ(si.find(strip, 1e-300, 3), -1);
  EXPECT_EQ(gi.find(segments, 0, 3), -1);
  EXPECT_EQ(di.find(dots, 0, 0), -1);
  const std::vector<SCalibrateResult> none;
  const motorcal::detail::BoxIndex ni(none);
  EXPECT_EQ(ni.find(none, 0, 0), -1);
}

TEST(Correction, CalibratedGridMatchesPlainScanBitForBit) {
  // A distorted 30 x 30 grid with some unmeasured points (failed cells and
  // huge boxes reaching to the origin), corrected both ways.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> noise(-0.3, 0.3), pos(-5, 300);
  std::vector<double> axis;
  for (int k = 0; k < 30; ++k) axis.push_back(10.0 * k);
  CMotorCalibrator c;
  c.SetDesignPosition(axis, axis);
  const Points design = *c.GetDesignPosition();
  for (int n = 0; n < static_cast<int>(design.size()); ++n) {
    const int row = n / 30, col = n % 30;
    const bool block = row >= 10 && row <= 11 && col >= 10 && col <= 11;  // a failed cell
    if (!block && n % 97 != 13)
      c.SetMotorPosition(n, {design[n].x + noise(rng), design[n].y + noise(rng)});
  }
  EXPECT_GT(c.CalculateCoefficient(), 0);
  for (int dir = 0; dir < 2; ++dir) {
    const auto& records = dir == 0 ? *c.GetForwardResult() : *c.GetBackwardResult();
    Points pts;
    for (int k = 0; k < 5000; ++k) pts.push_back({pos(rng), pos(rng)});
    for (const auto& r : records) pts.push_back(r.startPos);
    pts.push_back({0, 0});
    Points batch = pts;
    std::unique_ptr<bool[]> found(new bool[pts.size()]);
    const int n = dir == 0 ? c.FCalibratePositions(batch, {found.get(), pts.size()})
                           : c.BCalibratePositions(batch, {found.get(), pts.size()});
    int expected_n = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      double x = pts[i].x, y = pts[i].y, ex = x, ey = y;
      const int ok = dir == 0 ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y);
      const std::ptrdiff_t k = plain_scan(records, ex, ey);
      ASSERT_EQ(ok, k >= 0 ? 1 : 0);
      if (k >= 0) {
        motorcal::detail::apply_transform(records[k], ex, ey);
        ++expected_n;
      }
      ASSERT_EQ(x, ex);
      ASSERT_EQ(y, ey);
      ASSERT_EQ(batch[i].x, x);
      ASSERT_EQ(batch[i].y, y);
      ASSERT_EQ(found[i], ok == 1);
    }
    EXPECT_EQ(n, expected_n);
  }
}

// Coordinates far smaller than the corners, where the turn test cannot be
// exact: the search still picks only records whose box holds the point, as
// the plain pass does, in single and batch calls.
struct TinyCase {
  const char* name;
  double side, x, y;
};

void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.name; }

class TinyCoordinateTable : public ::testing::TestWithParam<TinyCase> {};

TEST_P(TinyCoordinateTable, OnlyBoxHoldersCorrect) {
  const TinyCase& t = GetParam();
  CMotorCalibrator c;
  c.SetDesignPosition({-t.side, 0, t.side}, {-t.side, 0, t.side});
  Points motor = *c.GetDesignPosition();
  for (SPosition2D& p : motor)
    if (p.y == -t.side) p.y = -2 * t.side;  // the lower row twice as tall
  motor[8] = {1.25 * t.side, 1.5 * t.side};
  c.SetMotorPosition(motor);
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  const auto& records = *c.GetForwardResult();
  double ex = t.x, ey = t.y;
  const std::ptrdiff_t k = motorcal::detail::scan_record(records, ex, ey);
  ASSERT_GE(k, 0);
  motorcal::detail::apply_transform(records[static_cast<std::size_t>(k)], ex, ey);
  EXPECT_EQ(motorcal::detail::BoxIndex(records).find(records, t.x, t.y), k);
  double x = t.x, y = t.y;
  ASSERT_EQ(c.FCalibratePosition(x, y), 1);
  Points batch = {{t.x, t.y}};
  ASSERT_EQ(c.FCalibratePositions(batch), 1);
  EXPECT_TRUE(same_bits(x, ex) && same_bits(y, ey)) << x << ", " << y;
  EXPECT_TRUE(same_bits(batch[0].x, ex) && same_bits(batch[0].y, ey));
}

INSTANTIATE_TEST_SUITE_P(
    Correction, TinyCoordinateTable,
    ::testing::Values(TinyCase{"above_the_edge", 4, -2, 4.9406564584124654e-324},
                      TinyCase{"below_the_edge", 4, -2, -4.9406564584124654e-324},
                      TinyCase{"grid_2e40", 0x1p40, -0x1p39, 1e-320},
                      TinyCase{"grid_1e15", 1e15, -5e14, 1e-318}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, LatticeOfCellsFarApartInScale) {
  // A lattice whose first cell spans 2^-1060 to 2^38: the search by the
  // axes answers as the rule does, whose turn tests are exact at any scale.
  auto cell = [](double x0, double y0, double x1, double y1) {
    SCalibrateResult r;
    r.region = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    r.startPos = {x0, y0};
    r.endPos = {x1, y1};
    return r;
  };
  const double tiny = -0x1p-1060, tall = -0x1p38;
  const std::vector<SCalibrateResult> records = {cell(tiny, tall, 0, 0), cell(0, tall, 1, 0),
                                                 cell(tiny, 0, 0, 1), cell(0, 0, 1, 1)};
  const motorcal::detail::BoxIndex index(records);
  for (const SPosition2D p : Points{{tiny, 0}, {tiny / 2, 0}, {0, 0}, {tiny, tall / 2}})
    EXPECT_EQ(index.find(records, p.x, p.y), motorcal::detail::scan_record(records, p.x, p.y))
        << p.x << ", " << p.y;
}

TEST(Correction, LatticeRecordsNeedNoBuckets) {
  // The records of an exact lattice are searched by its axes alone: the
  // index holds two short arrays instead of a line per record. One moved
  // corner makes the same records an ordinary index's again.
  std::mt19937_64 rng(5);
  auto records = grid_records(rng, 101, 101, 0, false);
  ASSERT_EQ(records.size(), 10000u);
  EXPECT_LT(motorcal::detail::BoxIndex(records).memory_bytes(), 4096u);
  records[5000].region[3].x += 0.25;
  EXPECT_GT(motorcal::detail::BoxIndex(records).memory_bytes(), 64 * records.size());
}

// Near-lattices: the design lattice displaced by less than a quarter of a
// pitch, smoothly (a shear and a slow wave, so that lines bend across many
// cells) and at random, with some cells failed, on even and uneven pitches. The index
// takes its near-lattice path within the bound and its general one past
// it, and returns the plain pass's record either way: for points at random,
// on shared edges and corners of the regions, a hair beside them, and on
// the boxes' edges.
struct NearCase {
  const char* name;
  int rows, cols;
  double wave, jitter;  // displacements in pitches: smooth amplitude, random
  double failed;        // fraction of measurements lost (their cells fail)
  bool near;            // within the near-lattice's bound
  double stretch = 0;   // the last pitch is 1 + 2 stretch times the first
  double scale = 1;     // every coordinate times this, after the calculation
};

std::vector<SCalibrateResult> near_records(std::mt19937_64& rng, const NearCase& n) {
  constexpr double kPitch = 4;
  std::vector<double> rows, cols;
  const auto at = [&](int i, int count) {
    return std::round(64 * kPitch * (i + n.stretch * i * i / count)) / 64;
  };
  for (int i = 0; i < n.rows; ++i) rows.push_back(at(i, n.rows));
  for (int j = 0; j < n.cols; ++j) cols.push_back(at(j, n.cols));
  CMotorCalibrator cal;
  cal.SetDesignPosition(rows, cols);
  std::uniform_real_distribution<double> shake(-n.jitter * kPitch, n.jitter * kPitch), pick(0, 1);
  const double w = kPitch * n.cols, h = kPitch * n.rows, a = n.wave * kPitch;
  Points motor = *cal.GetDesignPosition();
  for (SPosition2D& p : motor) {
    const double u = p.x / w, v = p.y / h;
    const SPosition2D smooth = {a * std::sin(6.283 * u) * std::cos(3.1416 * v) + 0.002 * p.y,
                                a * std::cos(3.1416 * u) * std::sin(6.283 * v) - 0.001 * p.x};
    // On a lattice of 1/64ths, so that edge midpoints are exact.
    p = {p.x + std::round(64 * (smooth.x + shake(rng))) / 64,
         p.y + std::round(64 * (smooth.y + shake(rng))) / 64};
    if (pick(rng) < n.failed) p.x = kNaN;
  }
  cal.SetMotorPosition(motor);
  cal.CalculateCoefficient();
  return *cal.GetForwardResult();
}

void PrintTo(const NearCase& c, std::ostream* os) { *os << c.name; }

class NearLatticeEquivalence : public ::testing::TestWithParam<NearCase> {};

TEST_P(NearLatticeEquivalence, SameRecordAsPlainScan) {
  const NearCase& c = GetParam();
  std::mt19937_64 rng(777);
  for (int round = 0; round < 3; ++round) {
    auto records = near_records(rng, c);
    scale_records(records, c.scale);
    const motorcal::detail::BoxIndex index(records);
    EXPECT_EQ(index.near_lattice(), c.near) << "round " << round;
    EXPECT_EQ(index.frame_scale() != 1, c.scale != 1) << "round " << round;
    Points pts = probe_points(rng, records);
    // A hair on either side of every shared edge's midpoint and corner.
    for (const SCalibrateResult& r : records)
      for (const SPosition2D& q : r.region)
        for (const double d : {-1e-9 * c.scale, 1e-9 * c.scale})
          pts.insert(pts.end(), {{q.x + d, q.y}, {q.x, q.y + d}, {q.x + d, q.y - d}});
    for (const SPosition2D& p : pts) {
      ASSERT_EQ(index.find(records, p.x, p.y), plain_scan(records, p.x, p.y))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
      ASSERT_EQ(index.find_box(records, p.x, p.y), plain_scan(records, p.x, p.y, false))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Correction, NearLatticeEquivalence,
    ::testing::Values(NearCase{"random_small", 20, 20, 0, 0.05, 0, true},
                      NearCase{"random_fifth", 30, 25, 0, 0.2, 0, true},
                      NearCase{"smooth_and_random", 40, 50, 0.1, 0.08, 0, true},
                      NearCase{"failed_cells", 40, 35, 0.1, 0.08, 0.03, true},
                      NearCase{"one_row", 2, 60, 0.05, 0.1, 0, true},
                      NearCase{"one_column", 60, 2, 0.05, 0.1, 0, true},
                      NearCase{"uneven_pitch", 30, 40, 0.1, 0.1, 0.02, true, 3},
                      // Positions of thousands of bins, where the bands' floats
                      // round the most.
                      NearCase{"long_rows", 6, 300, 0.1, 0.1, 0.02, true},
                      NearCase{"tiny_scale", 20, 25, 0.1, 0.1, 0.02, true, 0, 0x1p-990},
                      NearCase{"huge_scale", 25, 20, 0.1, 0.1, 0.02, true, 0, 0x1p990},
                      NearCase{"past_the_bound", 30, 30, 0, 0.4, 0, false},
                      NearCase{"smooth_past_the_bound", 30, 30, 1.0, 0.05, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, NearLatticeBreaksOnOneBadRecord) {
  // One record changed as a file might hold it takes the records off the
  // near-lattice path (a box that is not its region's, a corner that its
  // neighbour does not share, an edge turned past the diagonal), and the
  // general index answers as the plain pass does.
  std::mt19937_64 rng(31);
  const NearCase grid{"grid", 12, 12, 0, 0.05, 0, true};
  const std::vector<SCalibrateResult> base = near_records(rng, grid);
  ASSERT_TRUE(motorcal::detail::BoxIndex(base).near_lattice());
  const auto big_box = [](SCalibrateResult& r) { r.endPos.x += 1; };
  const auto moved_corner = [](SCalibrateResult& r) { r.region[3].x += 0.25; };
  const auto steep_edge = [](SCalibrateResult& r) {
    r.region[1].y = r.region[0].y + (r.region[1].x - r.region[0].x);  // exactly diagonal
    r.startPos.y = std::min({r.region[0].y, r.region[1].y, r.region[2].y, r.region[3].y});
    r.endPos.y = std::max({r.region[0].y, r.region[1].y, r.region[2].y, r.region[3].y});
  };
  for (const auto& change : {+big_box, +moved_corner, +steep_edge}) {
    std::vector<SCalibrateResult> records = base;
    change(records[60]);
    const motorcal::detail::BoxIndex index(records);
    EXPECT_FALSE(index.near_lattice());
    for (const SPosition2D& p : probe_points(rng, records))
      ASSERT_EQ(index.find(records, p.x, p.y), plain_scan(records, p.x, p.y))
          << "(" << p.x << ", " << p.y << ")";
  }
}

// Over 2^13 cells, so that the batch works points ahead, with failed
// cells: batch, single calls and the plain pass agree bit for bit, and the
// batch find names the plain pass's records, at ordinary pitch and at
// pitches whose index works in a scaled frame (there with points whose
// scaled coordinates would round, which the plain pass takes).
struct NearBatchCase {
  const char* name;
  double scale;  // every coordinate times this, after the calculation
};

void PrintTo(const NearBatchCase& c, std::ostream* os) { *os << c.name; }

class NearLatticeBatch : public ::testing::TestWithParam<NearBatchCase> {};

TEST_P(NearLatticeBatch, MatchesPlainScan) {
  const double f = GetParam().scale;
  std::mt19937_64 rng(8);
  const NearCase grid{"grid", 100, 100, 0.1, 0.1, 0.01, true};
  std::vector<SCalibrateResult> scaled = near_records(rng, grid);
  scale_records(scaled, f);
  CMotorCalibrator c;
  c.SetForwardResult(scaled);
  const auto& records = *c.GetForwardResult();
  const motorcal::detail::BoxIndex index(records);
  ASSERT_TRUE(index.near_lattice());
  ASSERT_EQ(index.frame_scale() != 1, f < 1e-100 || f > 1e100);
  std::uniform_real_distribution<double> pos(-8, 404);
  Points pts;
  for (int k = 0; k < 20000; ++k) pts.push_back({pos(rng) * f, pos(rng) * f});
  for (std::size_t k = 0; k < records.size(); k += 7)
    for (const SPosition2D& q : records[k].region) pts.push_back(q);
  for (const double odd : {4.9e-324, -1e-310, 1e-300, -0.0, kNaN, HUGE_VAL, 1e300})
    pts.insert(pts.end(), {{odd, 40 * f}, {40 * f, odd}, {odd, odd}});
  Points batch = pts;
  std::unique_ptr<bool[]> found(new bool[pts.size()]);
  const int n = c.FCalibratePositions(batch, {found.get(), pts.size()});
  std::vector<int> named(pts.size(), -7);
  const int held = c.FFindRecords(pts, named);
  int expected = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    double x = pts[i].x, y = pts[i].y, ex = x, ey = y;
    const int ok = c.FCalibratePosition(x, y);
    const std::ptrdiff_t k = plain_scan(records, ex, ey);
    ASSERT_EQ(ok, k >= 0 ? 1 : 0) << i;
    ASSERT_EQ(named[i], k) << i;
    if (k >= 0) motorcal::detail::apply_transform(records[k], ex, ey);
    expected += ok;
    ASSERT_TRUE(same_bits(x, ex) && same_bits(y, ey)) << i;
    ASSERT_TRUE(same_bits(batch[i].x, x) && same_bits(batch[i].y, y)) << i;
    ASSERT_EQ(found[i], ok == 1) << i;
  }
  EXPECT_EQ(n, expected);
  EXPECT_EQ(held, expected);
  EXPECT_GT(expected, 15000);
}

INSTANTIATE_TEST_SUITE_P(Correction, NearLatticeBatch,
                         ::testing::Values(NearBatchCase{"pitch_1", 1},
                                           NearBatchCase{"pitch_1e_300", 1e-300},
                                           NearBatchCase{"pitch_1e_160", 1e-160},
                                           NearBatchCase{"pitch_1e160", 1e160},
                                           NearBatchCase{"pitch_1e300", 1e300},
                                           NearBatchCase{"power_of_two_1e_290", 0x1p-965},
                                           NearBatchCase{"power_of_two_1e290", 0x1p965}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, LargeBatchMatchesSingleCallsBitForBit) {
  // Large enough (over 2^17 cells, past a last-level cache) for the batch
  // to work points ahead; the points run in order through cells, edges,
  // corners, failed cells and outside, with NaN among them. With every
  // motor point measured, the backward records are a lattice; doubled,
  // their matrices map the same, but c8 is 2 and must be read.
  constexpr int kSide = 370;
  std::vector<double> axis;
  for (int k = 0; k < kSide; ++k) axis.push_back(2.0 * k);
  enum Case { broken_grid, whole_grid, doubled_lattice };
  for (const Case kind : {broken_grid, whole_grid, doubled_lattice}) {
    const bool broken = kind == broken_grid;
    CMotorCalibrator c;
    c.SetDesignPosition(axis, axis);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> noise(-0.4, 0.4), pos(-4, 2 * kSide + 4);
    Points motor = *c.GetDesignPosition();
    for (SPosition2D& p : motor) p = {p.x + noise(rng), p.y + noise(rng)};
    if (broken) {
      motor[1000] = {kNaN, 0};
      motor[5000] = {1e6, 1e6};
    }
    c.SetMotorPosition(motor);
    ASSERT_EQ(c.CalculateCoefficient() > 0, broken);
    ASSERT_GE(c.GetForwardResult()->size(), std::size_t{1} << 17);
    if (kind == doubled_lattice) {
      std::vector<SCalibrateResult> doubled = *c.GetBackwardResult();
      for (SCalibrateResult& r : doubled)
        for (double& v : r.coefficient) v *= 2;
      const std::string path = ::testing::TempDir() + "correction_doubled.cal";
      ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(path, doubled), 1);
      ASSERT_EQ(c.LoadCalibrateResultB(path), 1);
      std::remove(path.c_str());
    }
    Points pts;
    for (int k = 0; k < 30000; ++k) pts.push_back({pos(rng), pos(rng)});
    for (std::size_t k = 0; k < 2000; ++k) pts.push_back(motor[k * 37]);
    for (std::size_t k = 0; k < 2000; ++k) pts.push_back(c.GetDesignPosition()->at(k * 41));
    for (std::size_t k = 0; k < pts.size(); k += 97) pts[k].y = kNaN;
    for (const bool forward : {true, false}) {
      Points batch = pts;
      std::unique_ptr<bool[]> found(new bool[pts.size()]);
      const int n = forward ? c.FCalibratePositions(batch, {found.get(), pts.size()})
                            : c.BCalibratePositions(batch, {found.get(), pts.size()});
      int expected = 0;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        double x = pts[i].x, y = pts[i].y;
        const int ok = forward ? c.FCalibratePosition(x, y) : c.BCalibratePosition(x, y);
        expected += ok;
        ASSERT_EQ(found[i], ok == 1) << i;
        ASSERT_TRUE(same_bits(batch[i].x, x) && same_bits(batch[i].y, y)) << i;
        if (i % 50 == 0) {  // and the single call is the plain pass's answer
          const auto& records = forward ? *c.GetForwardResult() : *c.GetBackwardResult();
          double sx = pts[i].x, sy = pts[i].y;
          const std::ptrdiff_t k = motorcal::detail::scan_record(records, sx, sy);
          ASSERT_EQ(ok, k >= 0 ? 1 : 0) << i;
          if (k >= 0) motorcal::detail::apply_transform(records[k], sx, sy);
          ASSERT_TRUE(same_bits(sx, x) && same_bits(sy, y)) << i;
        }
      }
      EXPECT_EQ(n, expected);
      EXPECT_GT(expected, 20000);
    }
  }
}

TEST(Correction, IndexFollowsEveryChangeOfTheRecords) {
  CMotorCalibrator c = perspective_cell();
  double x = 1, y = 1;
  CMotorCalibrator copy(c), assigned;
  assigned = c;
  for (CMotorCalibrator* cal : {&c, &copy, &assigned}) {
    x = 1, y = 1;
    EXPECT_EQ(cal->FCalibratePosition(x, y), 1);
  }
  // A new grid elsewhere: the old box must no longer match.
  c.SetDesignPosition({100, 101}, {100, 101});
  x = 1, y = 1;
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
  c.SetMotorPosition(*c.GetDesignPosition());
  ASSERT_EQ(c.CalculateCoefficient(), 0);
  x = 100.5, y = 100.5;
  EXPECT_EQ(c.FCalibratePosition(x, y), 1);
  x = 1, y = 1;
  EXPECT_EQ(c.FCalibratePosition(x, y), 0);
  EXPECT_EQ(copy.FCalibratePosition(x, y), 1);  // copies kept their own
}

}  // namespace
