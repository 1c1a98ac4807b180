// The compensation-table unit: defaults, refusals, node order and blocks,
// and the verification figure, on calibrators whose correction is known in
// closed form.
#include <motorcal/compensation_table.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// A calibrator whose backward records come from the design grid
// rows x columns and motor points motor(design point).
template <typename Map>
CMotorCalibrator grid_calibrator(const std::vector<double>& rows,
                                 const std::vector<double>& columns, Map motor) {
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(rows, columns);
  std::vector<SPosition2D> points = *calibrator.GetDesignPosition();
  for (SPosition2D& p : points) p = motor(p);
  calibrator.SetMotorPosition(points);
  EXPECT_EQ(calibrator.CalculateCoefficient(), 0);
  return calibrator;
}

// (x, y) -> (2x + 1, 2y - 3): backward offsets (x + 1, y - 3), exact at
// every node and linear, so bilinear interpolation is exact too.
SPosition2D affine(const SPosition2D& p) { return {2 * p.x + 1, 2 * p.y - 3}; }

// x' = x / (x + 1), y' = y / (x + 1) on the unit square: the single cell's
// transform is this map (its corners carry it), which is not bilinear.
SPosition2D projective(const SPosition2D& p) { return {p.x / (p.x + 1), p.y / (p.x + 1)}; }

// Backward records read from a file, for records no grid gives.
CMotorCalibrator file_calibrator(const std::vector<SCalibrateResult>& records) {
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("compensation_table_test_" +
        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".cal"))
          .string();
  EXPECT_EQ(CMotorCalibrator::SaveCalibrateResult(path, records), 1);
  CMotorCalibrator calibrator;
  EXPECT_EQ(calibrator.LoadCalibrateResultB(path), 1);
  std::filesystem::remove(path);
  return calibrator;
}

// An identity record over the box (x0, y0)-(x1, y1).
SCalibrateResult identity_cell(double x0, double y0, double x1, double y1) {
  SCalibrateResult r;
  r.region = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
  r.startPos = {x0, y0};
  r.endPos = {x1, y1};
  return r;
}

// Requests that differ from the default in one thing.
SCompTableRequest step(double sx, double sy) {
  SCompTableRequest r;
  r.step = SPosition2D{sx, sy};
  return r;
}
SCompTableRequest origin(double x, double y) {
  SCompTableRequest r;
  r.origin = SPosition2D{x, y};
  return r;
}
SCompTableRequest count(std::optional<long long> nx, std::optional<long long> ny) {
  SCompTableRequest r;
  r.countX = nx;
  r.countY = ny;
  return r;
}
SCompTableRequest scale(double k) {
  SCompTableRequest r;
  r.scale = k;
  return r;
}

SCompTableRequest node_scale(double k) {
  SCompTableRequest r;
  r.nodeScale = k;
  return r;
}
// Nodes from 1e308 at steps of 1e308: the second is past the range of doubles.
SCompTableRequest far_nodes() {
  SCompTableRequest r;
  r.origin = SPosition2D{1e308, 1e308};
  r.step = SPosition2D{1e308, 1e308};
  r.countX = 2;
  r.countY = 2;
  r.outside = kCompTableOutsideClamp;
  return r;
}

struct Table {
  std::vector<SPosition2D> nodes;
  std::vector<SPosition2D> offsets;
  std::vector<SCompTableBlock> blocks;  // spans left dangling; first/row/column only
};

Table run(CMotorCalibrator& calibrator, const SCompTableLayout& layout) {
  Table table;
  SCompTableError error;
  const bool ok =
      ComputeCompTable(
          calibrator, layout,
          [&](const SCompTableBlock& block) {
            EXPECT_EQ(block.first, static_cast<long long>(table.nodes.size()));
            table.nodes.insert(table.nodes.end(), block.nodes.begin(), block.nodes.end());
            table.offsets.insert(table.offsets.end(), block.offsets.begin(), block.offsets.end());
            table.blocks.push_back(block);
            return true;
          },
          error) != 0;
  EXPECT_TRUE(ok) << error.message;
  return table;
}

SCompTableLayout plan(CMotorCalibrator& calibrator, const SCompTableRequest& request) {
  SCompTableLayout layout;
  SCompTableError error;
  EXPECT_TRUE(PlanCompTable(calibrator, request, layout, error)) << error.message;
  return layout;
}

// ------------------------------------------------------------ defaults

struct DefaultCase {
  const char* name;
  std::vector<double> rows, columns;  // design grid
  SPosition2D origin, step;           // expected, grid units
  long long count_x, count_y;
  SPosition2D last;  // the last node
  int outside = kCompTableOutsideError;
  int area = kCompTableAreaLargest;
};

// n values from `first`, `pitch` apart.
std::vector<double> spaced(double first, double pitch, int n) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) v.push_back(first + pitch * k);
  return v;
}

const double kOddPitch = 4.999878138605354;

const DefaultCase kDefaultCases[] = {
    {"square", {0, 10, 20}, {0, 10, 20}, {0, 0}, {10, 10}, 3, 3, {20, 20}},
    // The step per axis; 25 is not a multiple of 10, so the last node along
    // x stays inside, at 20.
    {"uneven", {-5, 0}, {0, 10, 25}, {0, -5}, {10, 5}, 3, 2, {20, 0}},
    // The smallest pitch is 0.3 - 0.2, just below 0.1, which the series
    // takes to 0.1 itself; the nodes are the decimals 0.1, 0.2, 0.3 (not
    // 3 * 0.1).
    {"tenths", {0, 0.1, 0.2, 0.3}, {0, 0.1, 0.2, 0.3}, {0, 0}, {0.1, 0.1}, 4, 4, {0.3, 0.3}},
    // Cells of 1e-3 around 1e9, where a unit in the last place is 1.2e-7:
    // the pitch (1e9 + 1e-3) - 1e9 is a little above 1e-3, the step 1e-3.
    {"far_small",
     {1e9, 1e9 + 1e-3},
     {1e9, 1e9 + 1e-3},
     {1e9, 1e9},
     {1e-3, 1e-3},
     2,
     2,
     {1e9 + 1e-3, 1e9 + 1e-3}},
    // A pitch just short of 5 from 4.513...: step 5, nodes on multiples of
    // 5 inside the cells, 5 to 200 along x (the last column 204.508...), 5
    // to 120 along y (from 2.71 to 122.707...).
    {"odd_pitch",
     spaced(2.71, kOddPitch, 25),
     spaced(4.513023848018277, kOddPitch, 41),
     {5, 5},
     {5, 5},
     40,
     24,
     {200, 120}},
    // The same with the outside filled in: multiples of 5 covering the box,
    // 0 to 205 and 0 to 125.
    {"odd_pitch_covered",
     spaced(2.71, kOddPitch, 25),
     spaced(4.513023848018277, kOddPitch, 41),
     {0, 0},
     {5, 5},
     42,
     26,
     {205, 125},
     kCompTableOutsideClamp,
     kCompTableAreaCovering},
    // Pitches 3 and 0.3: steps 2.5 and 0.25 (2 and 0.2 are smaller, 5 and
    // 0.5 larger than 1.001 times the pitch); from -7, nodes from -5.
    {"series", spaced(-0.7, 0.3, 4), spaced(-7, 3, 5), {-5, -0.5}, {2.5, 0.25}, 5, 3, {5, 0}},
    // Covering from below the low edge, negative coordinates included.
    {"series_covered",
     spaced(-0.7, 0.3, 4),
     spaced(-7, 3, 5),
     {-7.5, -0.75},
     {2.5, 0.25},
     6,
     5,
     {5, 0.25},
     kCompTableOutsideZero,
     kCompTableAreaCovering},
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class Defaults : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(Defaults, CoverTheAreaAndEveryNodeIsHeld) {
  const DefaultCase& c = GetParam();
  CMotorCalibrator calibrator = grid_calibrator(c.rows, c.columns, affine);
  SCompTableRequest request;
  request.outside = c.outside;
  const SCompTableLayout layout = plan(calibrator, request);
  EXPECT_EQ(layout.origin.x, c.origin.x);
  EXPECT_EQ(layout.origin.y, c.origin.y);
  EXPECT_EQ(layout.step.x, c.step.x);
  EXPECT_EQ(layout.step.y, c.step.y);
  EXPECT_EQ(layout.countX, c.count_x);
  EXPECT_EQ(layout.countY, c.count_y);
  EXPECT_EQ(layout.areaChoice, c.area);
  const Table table = run(calibrator, layout);
  ASSERT_EQ(table.nodes.size(), static_cast<std::size_t>(c.count_x * c.count_y));
  EXPECT_EQ(table.nodes.back().x, c.last.x);
  EXPECT_EQ(table.nodes.back().y, c.last.y);
  // Every node a multiple of the step, written as the decimal it is.
  for (const SPosition2D& p : table.nodes) {
    EXPECT_EQ(p.x, std::round(p.x / c.step.x) * (c.step.x * 1e4) / 1e4) << p.x;
    EXPECT_EQ(p.y, std::round(p.y / c.step.y) * (c.step.y * 1e4) / 1e4) << p.y;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Defaults, ::testing::ValuesIn(kDefaultCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ refusals

struct RefusalCase {
  const char* name;
  SCompTableRequest request;
  int status;
  const char* message;  // expected start of the message
};

const RefusalCase kRefusalCases[] = {
    {"zero_scale", scale(0.0), kCompTableBadScale, "the scale must be"},
    {"negative_step", step(10, -1), kCompTableBadStep,
     "the step must be a positive number, not (10, -1)"},
    {"nan_origin", origin(NAN, 0), kCompTableBadOrigin, "the origin"},
    {"zero_count", count(0, {}), kCompTableBadCount, "the count along x must be at least 1"},
    {"count_past_area", count({}, 4), kCompTablePastArea,
     "4 nodes along y reach y = 30, past the calibrated area's edge at y = 20 (at most 3 fit)"},
    {"origin_past_area", origin(0, 20.5), kCompTableOriginOutside,
     "the origin's y = 20.5 lies outside the calibrated area, which spans y = 0 to 20"},
    {"origin_before_area", origin(-1, 0), kCompTableOriginOutside, "the origin's x = -1"},
    {"tiny_step", step(1e-12, 1), kCompTableTooManyNodes,
     "a step of 1e-12 along x gives more than"},
    {"too_many_in_all", step(1e-6, 1e-6), kCompTableTooManyNodes,
     "20000001 x 20000001 nodes are above the limit"},
    // Once written, the nodes would hold inf: refused before any node.
    {"node_scale_overflow", node_scale(1e308), kCompTableNodeScaleOverflow,
     "the node scale 1e+308 takes node (20, 20) (column 2, row 2) to (inf, inf)"},
    {"nodes_past_doubles", far_nodes(), kCompTableNodesNotFinite,
     "the last node, column 1, row 1, lies at (inf, inf), which is not finite"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, BeforeAnyNode) {
  const RefusalCase& c = GetParam();
  CMotorCalibrator calibrator = grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  SCompTableLayout layout;
  SCompTableError error;
  EXPECT_FALSE(PlanCompTable(calibrator, c.request, layout, error));
  EXPECT_EQ(error.status, c.status);
  EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << error.message;
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Table, RecordsWithoutCellsAreRefused) {
  SCompTableLayout layout;
  SCompTableError error;
  CMotorCalibrator empty;
  EXPECT_FALSE(PlanCompTable(empty, {}, layout, error));
  EXPECT_EQ(error.status, kCompTableNoCells);
  // A failed record (empty region) does not count as calibrated.
  CMotorCalibrator failed;
  failed.SetDesignPosition({0, 10}, {0, 10});  // every motor point at (0, 0): the cell fails
  EXPECT_EQ(failed.CalculateCoefficient(), 1);
  EXPECT_FALSE(PlanCompTable(failed, {}, layout, error));
  EXPECT_EQ(error.status, kCompTableNoCells);
}

// ------------------------------------------------------------ nodes

TEST(Table, NodesInRowsOfBlocksWithExactOffsets) {
  // 5000 nodes per row: two blocks each, never one across rows.
  CMotorCalibrator calibrator = grid_calibrator({0, 10, 20}, {0, 4999}, affine);
  SCompTableRequest request;
  request.step = SPosition2D{1, 10};
  request.scale = 10;
  const SCompTableLayout layout = plan(calibrator, request);
  ASSERT_EQ(layout.countX, 5000);
  ASSERT_EQ(layout.countY, 3);
  const Table table = run(calibrator, layout);
  ASSERT_EQ(table.blocks.size(), 6u);
  for (std::size_t b = 0; b < table.blocks.size(); ++b) {
    EXPECT_EQ(table.blocks[b].row, static_cast<long long>(b / 2));
    EXPECT_EQ(table.blocks[b].column,
              b % 2 == 0 ? 0 : static_cast<long long>(kCompTableBlockNodes));
  }
  for (long long j = 0; j < 3; ++j) {
    for (long long i : {0LL, 1LL, 4095LL, 4096LL, 4999LL}) {
      const std::size_t k = static_cast<std::size_t>(j * 5000 + i);
      EXPECT_EQ(table.nodes[k].x, static_cast<double>(i));
      EXPECT_EQ(table.nodes[k].y, 10.0 * static_cast<double>(j));
      // (corrected - node) * 10 = (x + 1, y - 3) * 10, within the solver's rounding.
      EXPECT_NEAR(table.offsets[k].x, 10.0 * (table.nodes[k].x + 1), 1e-9);
      EXPECT_NEAR(table.offsets[k].y, 10.0 * (table.nodes[k].y - 3), 1e-9);
    }
  }
}

TEST(Table, NodeInNoCellIsNamedAndItsBlockWithheld) {
  // Two cells with a gap from x = 10 to x = 20.
  CMotorCalibrator calibrator =
      file_calibrator({identity_cell(0, 0, 10, 10), identity_cell(20, 0, 30, 10)});
  SCompTableRequest request;
  request.step = SPosition2D{5, 5};
  request.countX = 7;
  request.countY = 3;
  const SCompTableLayout layout = plan(calibrator, request);
  long long handed_out = 0;
  SCompTableError error;
  EXPECT_FALSE(ComputeCompTable(
      calibrator, layout,
      [&](const SCompTableBlock& block) {
        handed_out += static_cast<long long>(block.nodes.size());
        return true;
      },
      error));
  EXPECT_EQ(handed_out, 0);
  EXPECT_EQ(error.status, kCompTableNodeOutside);
  EXPECT_EQ(error.message, "node (15, 0) (column 3, row 0) lies in no calibrated cell");
}

// The offsets' check before any output: the bound passes an ordinary
// table at once; an offset past the range of doubles only through the
// scale is named, also where only the full pass can tell (extrapolated
// far from the cells).
TEST(Table, OffsetsCheckedBeforeOutput) {
  CMotorCalibrator calibrator = grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  SCompTableError error;
  EXPECT_TRUE(CheckCompTableOffsets(calibrator, plan(calibrator, scale(1e300)), error));
  EXPECT_FALSE(CheckCompTableOffsets(calibrator, plan(calibrator, scale(1e308)), error));
  EXPECT_EQ(error.status, kCompTableScaleOverflow);
  EXPECT_EQ(error.message.rfind("the scale 1e+308 takes the offset (1, -3) at node (0, 0)", 0), 0u)
      << error.message;
  SCompTableRequest far = far_nodes();
  far.origin = SPosition2D{-5e307, -5e307};
  far.step = SPosition2D{5e307, 5e307};
  far.outside = kCompTableOutsideExtrapolate;
  EXPECT_TRUE(CheckCompTableOffsets(calibrator, plan(calibrator, far), error)) << error.message;
  far.scale = 10;  // offsets (x + 1, y - 3) of -5e307 times 10
  EXPECT_FALSE(CheckCompTableOffsets(calibrator, plan(calibrator, far), error));
  EXPECT_EQ(error.status, kCompTableScaleOverflow);
}

// Clamped from past 1e308, where the distance to the cells is past the
// range of doubles: the nearest point is still found.
TEST(Table, ClampFromFarAway) {
  CMotorCalibrator calibrator = grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  SCompTableRequest far = far_nodes();
  far.origin = SPosition2D{-1.5e308, -1.5e308};
  far.step = SPosition2D{1.5e308, 1.5e308};
  const Table table = run(calibrator, plan(calibrator, far));
  ASSERT_EQ(table.offsets.size(), 4u);
  EXPECT_NEAR(table.offsets[0].x, 1.0, 1e-12);  // (0, 0)'s offset (1, -3)
  EXPECT_NEAR(table.offsets[0].y, -3.0, 1e-12);
}

TEST(Table, ConsumerStops) {
  CMotorCalibrator calibrator = grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  SCompTableError error;
  EXPECT_FALSE(ComputeCompTable(
      calibrator, plan(calibrator, {}), [](const SCompTableBlock&) { return false; }, error));
  EXPECT_EQ(error.status, kCompTableStopped);
}

// ------------------------------------------------------------ verification

SCompTableVerifyResult verify(CMotorCalibrator& calibrator, const SCompTableRequest& request,
                              int decimals) {
  const SCompTableLayout layout = plan(calibrator, request);
  CCompTableVerifier verifier(calibrator, layout, decimals);
  SCompTableError error;
  EXPECT_TRUE(ComputeCompTable(
      calibrator, layout,
      [&](const SCompTableBlock& block) {
        verifier.Add(block);
        return true;
      },
      error));
  return verifier.Result();
}

// Worked by hand on the projective unit cell, whose backward table at
// step 1 holds the corner offsets (0, 0), (-1/2, 0), (0, 0), (-1/2, -1/2):
// the table interpolates (-x/2, -xy/2), the map's offset is
// (-x^2, -xy) / (x + 1), and they differ by x (1 - x) / (2 (x + 1)) times
// (1, y) in length, largest at y = 1, x = sqrt(2) - 1: (3 sqrt(2) - 4) / 2.
// The 8 x 8 lattice comes closest at x = 3/8.
const double kProjectiveLargest = (3 * std::sqrt(2.0) - 4) / 2;
const double kProjectiveSampled = 0.375 * 0.625 / 1.375 / 2 * std::sqrt(2.0);

// One row of nodes (0, 0), (1, 0) of the projective cell: along y = 0 the
// table and the map differ by x (1 - x) / (2 (x + 1)), sampled at 3/8; one
// column at x = 1/2, along which the map is linear in y: exact.
SCompTableRequest one_row() {
  SCompTableRequest r = count(2, 1);
  r.origin = SPosition2D{0, 0};
  return r;
}
SCompTableRequest one_column() {
  SCompTableRequest r = count(1, 2);
  r.origin = SPosition2D{0.5, 0};
  return r;
}

struct VerifyCase {
  const char* name;
  bool projective;
  SCompTableRequest request;
  int decimals;
  double largest;  // grid units
  SPosition2D where;
};

const VerifyCase kVerifyCases[] = {
    // An affine correction is interpolated exactly.
    {"affine", false, step(10, 10), -1, 0.0, {}},
    {"projective", true, {}, -1, kProjectiveSampled, {0.375, 1}},
    // Written with no decimals after scaling by 10, the node offsets -5
    // stay exact: the same figure.
    {"projective_tenths", true, scale(10), 0, kProjectiveSampled, {0.375, 1}},
    // Written with no decimals at scale 1, the offsets -0.5 round to -0 (to
    // nearest, ties to even), the table is all zeros, and the whole
    // correction is missing: largest at the corner (1, 1), where the map
    // moves (1, 1) to (1/2, 1/2).
    {"projective_rounded", true, {}, 0, std::sqrt(0.5), {1, 1}},
    {"one_row", true, one_row(), -1, 0.375 * 0.625 / 1.375 / 2, {0.375, 0}},
    {"one_column", true, one_column(), -1, 0.0, {}},
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verification, LargestDifference) {
  const VerifyCase& c = GetParam();
  CMotorCalibrator calibrator = c.projective ? grid_calibrator({0, 1}, {0, 1}, projective)
                                             : grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  const SCompTableVerifyResult r = verify(calibrator, c.request, c.decimals);
  EXPECT_NEAR(r.interpolation, c.largest, 1e-12);
  if (c.projective && c.decimals < 0 && c.request.scale == 1 && !c.request.countX) {
    EXPECT_GT(r.interpolation, 0.99 * kProjectiveLargest);  // the sample's shortfall
  }
  // Every table cell at 9 x 9 points at least (edges shared).
  const SCompTableLayout layout = plan(calibrator, c.request);
  EXPECT_GE(r.points, (8 * (layout.countX - 1) + 1) * (8 * (layout.countY - 1) + 1));
  EXPECT_GT(r.points, 0);
  EXPECT_EQ(r.outside, 0);
  if (c.largest > 0) {
    EXPECT_EQ(r.interpolationAt.x, c.where.x);
    EXPECT_EQ(r.interpolationAt.y, c.where.y);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Verification, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ against a controller

// A 41 x 25 plate at a pitch just short of 5, from (4.513..., 2.71...),
// measured on a stage with a bow of a few thousandths and noise of about
// 0.5e-3 at the marks (deterministic), mounted turned by `turn` radians
// and moved by (0.3, -0.2). With `stage_frame` the design is the plate
// moved by that mounting (the calibration of a table in the stage's frame:
// its cell edges turned in the design too), and the motor points the
// stage's distortion of it.
CMotorCalibrator stage_calibrator(double turn, bool stage_frame) {
  constexpr int kCols = 41, kRows = 25;
  constexpr double kPitch = 4.999878138605354;
  std::vector<double> rows, columns;
  for (int i = 0; i < kRows; ++i) rows.push_back(2.71 + kPitch * i);
  for (int j = 0; j < kCols; ++j) columns.push_back(4.513023848018277 + kPitch * j);
  CMotorCalibrator calibrator;
  calibrator.SetDesignPosition(rows, columns);
  std::vector<SPosition2D> design = *calibrator.GetDesignPosition();
  const double c = std::cos(turn), s = std::sin(turn);
  const auto mount = [&](const SPosition2D& p) {
    return SPosition2D{c * p.x - s * p.y + 0.3, s * p.x + c * p.y - 0.2};
  };
  std::vector<SPosition2D> motor(design.size());
  unsigned state = 12345;
  const auto noise = [&] {
    state = state * 1103515245u + 12345u;
    return (static_cast<double>((state >> 8) & 0xffff) / 65535.0 - 0.5) * 1e-3;
  };
  for (std::size_t k = 0; k < design.size(); ++k) {
    const SPosition2D d = stage_frame ? mount(design[k]) : design[k];
    const SPosition2D m = stage_frame ? d : mount(d);
    const double bx = 3e-3 * std::sin(m.x / 70.0) * std::cos(m.y / 45.0);
    const double by = 2e-3 * std::cos(m.x / 55.0) + 1e-5 * m.x * m.y / 100;
    motor[k] = {m.x + bx + noise(), m.y + by + noise()};
    design[k] = d;
  }
  calibrator.SetDesignPosition(design);
  calibrator.SetMotorPosition(motor);
  EXPECT_EQ(calibrator.CalculateCoefficient(), 0);
  return calibrator;
}

// A controller: the table's offsets as written and read back, bilinear
// between nodes, edge values held past the last node.
struct Controller {
  SCompTableLayout layout;
  std::vector<SPosition2D> values;  // grid units

  SPosition2D offset(const SPosition2D& p) const {
    const auto locate = [](double v, double origin, double step, long long n, long long& i,
                           double& u) {
      const double t = std::clamp((v - origin) / step, 0.0, static_cast<double>(n - 1));
      i = std::min(static_cast<long long>(t), std::max(n - 2, 0LL));
      u = n > 1 ? t - static_cast<double>(i) : 0.0;
    };
    long long i = 0, j = 0;
    double u = 0, v = 0;
    locate(p.x, layout.origin.x, layout.step.x, layout.countX, i, u);
    locate(p.y, layout.origin.y, layout.step.y, layout.countY, j, v);
    const long long i1 = std::min(i + 1, layout.countX - 1);
    const long long j1 = std::min(j + 1, layout.countY - 1);
    const auto at = [&](long long a, long long b) {
      return values[static_cast<std::size_t>(b * layout.countX + a)];
    };
    const SPosition2D a = at(i, j), b = at(i1, j), cc = at(i, j1), d = at(i1, j1);
    return {(1 - u) * (1 - v) * a.x + u * (1 - v) * b.x + (1 - u) * v * cc.x + u * v * d.x,
            (1 - u) * (1 - v) * a.y + u * (1 - v) * b.y + (1 - u) * v * cc.y + u * v * d.y};
  }
};

// The table and its verification from one run, as the tool makes them.
Controller controller_and_verify(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                                 int decimals, SCompTableVerifyResult& result) {
  Controller controller{layout, {}};
  CCompTableVerifier verifier(calibrator, layout, decimals);
  SCompTableError error;
  EXPECT_TRUE(ComputeCompTable(
      calibrator, layout,
      [&](const SCompTableBlock& block) {
        for (const SPosition2D& o : block.offsets)
          controller.values.push_back({CompTableWrittenOffset(o.x, decimals) / layout.scale,
                                       CompTableWrittenOffset(o.y, decimals) / layout.scale});
        verifier.Add(block);
        return true;
      },
      error))
      << error.message;
  result = verifier.Result();
  return controller;
}

// The largest distance between the controller and the correction over a
// dense lattice of `per_cell` points a table cell and axis, where the
// library corrects a point (outside the cells, under the outside modes,
// the correction the table's nodes get there: the controller's own value
// at a node, which the brute force compares nothing with).
double brute_force(CMotorCalibrator& calibrator, const Controller& controller, int per_cell) {
  const SCompTableLayout& l = controller.layout;
  SPosition2D zero{0, 0};
  if (l.hasZeroAt) {
    SPosition2D z = l.zeroAt;
    if (l.direction == kCompTableForward)
      calibrator.FCalibratePosition(z.x, z.y);
    else
      calibrator.BCalibratePosition(z.x, z.y);
    zero = {z.x - l.zeroAt.x, z.y - l.zeroAt.y};
  }
  const SPosition2D low = l.origin, high = l.Last();
  const long long nx = std::max<long long>((l.countX - 1) * per_cell, 0) + 1;
  const long long ny = std::max<long long>((l.countY - 1) * per_cell, 0) + 1;
  const bool forward = l.direction == kCompTableForward;
  double largest = 0;
  std::vector<SPosition2D> row(static_cast<std::size_t>(nx)), corrected;
  const auto found = std::make_unique<bool[]>(row.size());
  for (long long b = 0; b < ny; ++b) {
    const double y =
        ny > 1 ? low.y + (high.y - low.y) * static_cast<double>(b) / static_cast<double>(ny - 1)
               : low.y;
    for (long long a = 0; a < nx; ++a)
      row[static_cast<std::size_t>(a)] = {
          nx > 1 ? low.x + (high.x - low.x) * static_cast<double>(a) / static_cast<double>(nx - 1)
                 : low.x,
          y};
    corrected = row;
    const std::span<bool> flags(found.get(), row.size());
    if (forward)
      calibrator.FCalibratePositions(corrected, flags);
    else
      calibrator.BCalibratePositions(corrected, flags);
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (!flags[k]) continue;
      const SPosition2D t = controller.offset(row[k]);
      largest = std::max(largest, std::hypot(t.x - (corrected[k].x - row[k].x - zero.x),
                                             t.y - (corrected[k].y - row[k].y - zero.y)));
    }
  }
  return largest;
}

struct ControllerCase {
  const char* name;
  bool forward;
  double turn;  // radians
  bool stage_frame;
  std::optional<double> step;
  int outside;
  int decimals;
  bool zero_at_centre = false;
};

const ControllerCase kControllerCases[] = {
    {"backward", false, 0.0, false, {}, kCompTableOutsideError, -1},
    {"backward_turned", false, 0.007, false, {}, kCompTableOutsideError, -1},
    {"forward_turned", true, 0.007, false, {}, kCompTableOutsideError, -1},
    {"forward_fine", true, 0.007, false, 1.0, kCompTableOutsideError, -1},
    {"backward_coarse", false, 0.007, false, 12.5, kCompTableOutsideError, -1},
    {"stage_frame", false, 0.007, true, {}, kCompTableOutsideError, -1},
    {"stage_frame_fine", false, 0.007, true, 2.0, kCompTableOutsideError, -1},
    {"forward_covering_clamp", true, 0.007, false, {}, kCompTableOutsideClamp, -1},
    {"backward_decimals", false, 0.007, false, {}, kCompTableOutsideError, 4},
    {"forward_zero_at", true, 0.007, false, 2.5, kCompTableOutsideError, -1, true},
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

class AgainstController : public ::testing::TestWithParam<ControllerCase> {};

// The verifier's figure against a brute-force measurement of the same
// table, as a controller applies it, 48 x 48 points a table cell: within
// 0.75 to 1.3 times it whatever the nodes' relation to the cells.
TEST_P(AgainstController, VerifyMatchesBruteForce) {
  const ControllerCase& c = GetParam();
  CMotorCalibrator calibrator = stage_calibrator(c.turn, c.stage_frame);
  SCompTableRequest request;
  request.direction = c.forward ? kCompTableForward : kCompTableBackward;
  if (c.step) request.step = SPosition2D{*c.step, *c.step};
  request.outside = c.outside;
  if (c.zero_at_centre) request.zeroAt = SPosition2D{100, 60};
  const SCompTableLayout layout = plan(calibrator, request);
  SCompTableVerifyResult result;
  const Controller controller = controller_and_verify(calibrator, layout, c.decimals, result);
  const double brute = brute_force(calibrator, controller, 48);
  ASSERT_GT(brute, 0);
  const double ratio = result.interpolation / brute;
  EXPECT_GE(ratio, 0.75) << result.interpolation << " against " << brute;
  EXPECT_LE(ratio, 1.3) << result.interpolation << " against " << brute;
  RecordProperty("ratio", std::to_string(ratio));
  std::printf("%s: D %.6g, brute force %.6g, ratio %.4f, edge step %.6g\n", c.name,
              result.interpolation, brute, ratio, result.edgeStep);
}

INSTANTIATE_TEST_SUITE_P(Table, AgainstController, ::testing::ValuesIn(kControllerCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Table, WrittenOffsets) {
  EXPECT_EQ(CompTableWrittenOffset(0.1 + 0.2, -1), 0.1 + 0.2);
  EXPECT_EQ(CompTableWrittenOffset(0.1 + 0.2, 3), 0.3);
  EXPECT_EQ(CompTableWrittenOffset(-2.5e-7, 6), -0.0);
  EXPECT_EQ(CompTableWrittenOffset(1e300, 30), 1e300);
}

}  // namespace
