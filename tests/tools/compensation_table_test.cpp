// The compensation-table unit: defaults, refusals, node order and blocks,
// and the verification figure, on calibrators whose correction is known in
// closed form.
#include <motorcal/compensation_table.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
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
};

const DefaultCase kDefaultCases[] = {
    {"square", {0, 10, 20}, {0, 10, 20}, {0, 0}, {10, 10}, 3, 3, {20, 20}},
    // The smallest pitch per axis; 25 is not a multiple of 10, so the last
    // node along x stays inside, at 20.
    {"uneven", {-5, 0}, {0, 10, 25}, {0, -5}, {10, 5}, 3, 2, {20, 0}},
    // The smallest pitch is 0.3 - 0.2, just below 0.1; three of them fall
    // short of 0.3 by rounding, and the last node must still lie on the edge.
    {"tenths",
     {0, 0.1, 0.2, 0.3},
     {0, 0.1, 0.2, 0.3},
     {0, 0},
     {0.3 - 0.2, 0.3 - 0.2},
     4,
     4,
     {0.3, 0.3}},
    // Cells of 1e-3 around 1e9, where a unit in the last place is 1.2e-7.
    {"far_small",
     {1e9, 1e9 + 1e-3},
     {1e9, 1e9 + 1e-3},
     {1e9, 1e9},
     {(1e9 + 1e-3) - 1e9, (1e9 + 1e-3) - 1e9},
     2,
     2,
     {1e9 + 1e-3, 1e9 + 1e-3}},
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class Defaults : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(Defaults, CoverTheAreaAndEveryNodeIsHeld) {
  const DefaultCase& c = GetParam();
  CMotorCalibrator calibrator = grid_calibrator(c.rows, c.columns, affine);
  const SCompTableLayout layout = plan(calibrator, {});
  EXPECT_EQ(layout.origin.x, c.origin.x);
  EXPECT_EQ(layout.origin.y, c.origin.y);
  EXPECT_EQ(layout.step.x, c.step.x);
  EXPECT_EQ(layout.step.y, c.step.y);
  EXPECT_EQ(layout.countX, c.count_x);
  EXPECT_EQ(layout.countY, c.count_y);
  const Table table = run(calibrator, layout);
  ASSERT_EQ(table.nodes.size(), static_cast<std::size_t>(c.count_x * c.count_y));
  EXPECT_EQ(table.nodes.back().x, c.last.x);
  EXPECT_EQ(table.nodes.back().y, c.last.y);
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

struct VerifyCase {
  const char* name;
  bool projective;
  SCompTableRequest request;
  int decimals;
  double largest;  // grid units
  double tol;      // grid units
  SPosition2D where;
  long long points;
};

const VerifyCase kVerifyCases[] = {
    // An affine correction is interpolated exactly: 12 edges and 4 centres
    // of a 3 x 3 table.
    {"affine", false, step(10, 10), -1, 0.0, 1e-12, {}, 16},
    // Worked by hand on the single cell: at the middle of the top edge
    // (0.5, 1) the table interpolates (-1/4, -1/4), the map gives
    // (-1/6, -1/3): sqrt(2)/12. Cell centre: sqrt(5)/24; bottom edge: 1/12.
    {"projective", true, {}, -1, std::sqrt(2.0) / 12, 1e-14, {0.5, 1}, 5},
    // Written with no decimals after scaling by 10, the node offsets -5
    // stay exact: the same figure.
    {"projective_tenths", true, scale(10), 0, std::sqrt(2.0) / 12, 1e-14, {0.5, 1}, 5},
    // Written with no decimals at scale 1, the offsets -0.5 round to -0 (to
    // nearest, ties to even), the table is all zeros, and the whole
    // correction is missing; largest at the middle of the right edge
    // (1, 0.5), where the map gives (-1/2, -1/4): sqrt(5)/4.
    {"projective_rounded", true, {}, 0, std::sqrt(5.0) / 4, 1e-14, {1, 0.5}, 5},
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verification, LargestDifference) {
  const VerifyCase& c = GetParam();
  CMotorCalibrator calibrator = c.projective ? grid_calibrator({0, 1}, {0, 1}, projective)
                                             : grid_calibrator({0, 10, 20}, {0, 10, 20}, affine);
  const SCompTableVerifyResult r = verify(calibrator, c.request, c.decimals);
  EXPECT_NEAR(r.interpolation, c.largest, c.tol);
  EXPECT_EQ(r.points, c.points);
  EXPECT_EQ(r.outside, 0);
  if (c.largest > 0) {
    EXPECT_EQ(r.interpolationAt.x, c.where.x);
    EXPECT_EQ(r.interpolationAt.y, c.where.y);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Verification, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Table, WrittenOffsets) {
  EXPECT_EQ(CompTableWrittenOffset(0.1 + 0.2, -1), 0.1 + 0.2);
  EXPECT_EQ(CompTableWrittenOffset(0.1 + 0.2, 3), 0.3);
  EXPECT_EQ(CompTableWrittenOffset(-2.5e-7, 6), -0.0);
  EXPECT_EQ(CompTableWrittenOffset(1e300, 30), 1e300);
}

}  // namespace
