// Correction of points, single and batch, and the box index behind it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calibration/box_index.h"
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

// ---------------------------------------------------------------------------
// The index returns what a plain pass over the records returns: the lowest
// numbered record whose closed box holds the point.

std::ptrdiff_t plain_scan(const std::vector<SCalibrateResult>& records, double x, double y) {
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    if (!(x < r.startPos.x || x > r.endPos.x || y < r.startPos.y || y > r.endPos.y) &&
        !std::isnan(x) && !std::isnan(y) && !std::isnan(r.startPos.x) &&
        !std::isnan(r.startPos.y) && !std::isnan(r.endPos.x) && !std::isnan(r.endPos.y))
      return static_cast<std::ptrdiff_t>(k);
  }
  return -1;
}

std::vector<SCalibrateResult> random_records(std::mt19937_64& rng, int n, bool odd_boxes) {
  std::uniform_real_distribution<double> pos(-50, 150), size(0, 8), pick(0, 1);
  std::vector<SCalibrateResult> records(static_cast<std::size_t>(n));
  for (auto& r : records) {
    const double x = pos(rng), y = pos(rng);
    r.startPos = {x, y};
    r.endPos = {x + size(rng), y + size(rng)};
    if (!odd_boxes) continue;
    const double p = pick(rng);
    if (p < 0.05)
      r.startPos = r.endPos = {0, 0};  // failed cell
    else if (p < 0.08)
      r.endPos = {x + 1e6, y + 3e5};  // huge
    else if (p < 0.10)
      r.startPos.x = -kInf;  // infinite
    else if (p < 0.12)
      r.endPos.y = kNaN;  // contains nothing
    else if (p < 0.14)
      std::swap(r.startPos.x, r.endPos.x);  // inverted
    else if (p < 0.16)
      r.endPos.x = r.startPos.x;  // a segment
  }
  return records;
}

Points probe_points(std::mt19937_64& rng, const std::vector<SCalibrateResult>& records) {
  std::uniform_real_distribution<double> pos(-60, 160);
  Points pts = {{0, 0},         {kNaN, 0},       {0, kNaN}, {kInf, 0},
                {-kInf, -kInf}, {1e308, -1e308}, {-0.0, 0}};
  for (int k = 0; k < 2000; ++k) pts.push_back({pos(rng), pos(rng)});
  // Exactly on edges and corners, where closedness and order decide.
  for (const auto& r : records) {
    pts.push_back(r.startPos);
    pts.push_back(r.endPos);
    pts.push_back({r.startPos.x, r.endPos.y});
    pts.push_back({(r.startPos.x + r.endPos.x) / 2, r.endPos.y});
    pts.push_back({std::nextafter(r.endPos.x, kInf), r.startPos.y});
  }
  return pts;
}

struct IndexCase {
  const char* name;
  int records;
  bool odd_boxes;
};

class IndexEquivalence : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexEquivalence, SameRecordAsPlainScan) {
  const unsigned seed = 1234;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 5; ++round) {
    const auto records = random_records(rng, GetParam().records, GetParam().odd_boxes);
    const motorcal::detail::BoxIndex index(records);
    for (const SPosition2D& p : probe_points(rng, records))
      ASSERT_EQ(index.find(records, p.x, p.y), plain_scan(records, p.x, p.y))
          << "round " << round << " point (" << p.x << ", " << p.y << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Correction, IndexEquivalence,
                         ::testing::Values(IndexCase{"single", 1, false},
                                           IndexCase{"overlapping", 300, false},
                                           IndexCase{"odd_boxes", 300, true},
                                           IndexCase{"odd_few", 7, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Correction, IndexOnDegenerateExtents) {
  // All boxes on one vertical line, or all points.
  std::vector<SCalibrateResult> line(5), dots(3);
  for (int k = 0; k < 5; ++k) {
    line[k].startPos = {2, double(k)};
    line[k].endPos = {2, k + 1.0};
  }
  const motorcal::detail::BoxIndex li(line), di(dots);
  EXPECT_EQ(li.find(line, 2, 3), 2);
  EXPECT_EQ(li.find(line, 2.0000001, 3), -1);
  EXPECT_EQ(di.find(dots, 0, 0), 0);
  EXPECT_EQ(di.find(dots, 0, 1e-300), -1);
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
