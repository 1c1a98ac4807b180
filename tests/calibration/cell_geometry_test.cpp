// Exact turns, strict convexity of a cell's corners, and the closed
// quadrilateral test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calibration/cell_geometry.h"

namespace {

using motorcal::detail::convex_turn;
using motorcal::detail::make_quad;
using motorcal::detail::orientation;
using motorcal::detail::Quad;
using motorcal::detail::quad_contains;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

__extension__ typedef __int128 Int128;

// The turn of three integer points, in exact integer arithmetic.
int exact_turn(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::int64_t cx,
               std::int64_t cy) {
  const Int128 det = Int128{bx - ax} * (cy - ay) - Int128{by - ay} * (cx - ax);
  return det > 0 ? 1 : det < 0 ? -1 : 0;
}

TEST(CellGeometry, TurnsOfNearlyCollinearPointsAreExact) {
  // Points on a long line through large coordinates, on it or one unit
  // off: the plain determinant's rounding error is far above its value.
  // Scaled by powers of two, which keeps every turn, the same answers --
  // also x and y by different powers, which puts coordinates up to 2^1300
  // apart in magnitude.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> big(-(std::int64_t{1} << 50), std::int64_t{1} << 50);
  std::uniform_int_distribution<std::int64_t> dir(-(1 << 20), 1 << 20), step(-4, 4), off(-1, 1);
  int decided = 0;
  for (int k = 0; k < 20000; ++k) {
    const std::int64_t ax = big(rng), ay = big(rng), dx = dir(rng), dy = dir(rng);
    const std::int64_t s1 = step(rng) * 1024 + 1, s2 = step(rng) * 1000 - 3;
    const std::int64_t bx = ax + s1 * dx, by = ay + s1 * dy;
    const std::int64_t cx = ax + s2 * dx + off(rng), cy = ay + s2 * dy + off(rng);
    const int want = exact_turn(ax, ay, bx, by, cx, cy);
    decided += want != 0;
    const double scales[][2] = {{1, 1},
                                {0x1p-700, 0x1p-700},
                                {0x1p600, 0x1p600},
                                {0x1p600, 0x1p-700},
                                {0x1p-1020, 0x1p500}};
    for (const auto& scale : scales) {
      auto x = [&](std::int64_t i) { return static_cast<double>(i) * scale[0]; };
      auto y = [&](std::int64_t i) { return static_cast<double>(i) * scale[1]; };
      ASSERT_EQ(orientation(x(ax), y(ay), x(bx), y(by), x(cx), y(cy)), want)
          << k << " scale " << scale[0] << ", " << scale[1];
      ASSERT_EQ(orientation(x(bx), y(by), x(ax), y(ay), x(cx), y(cy)), -want) << k;
    }
  }
  EXPECT_GT(decided, 1000);  // both collinear and off-line cases occurred
}

TEST(CellGeometry, TurnsOfSpecialValues) {
  EXPECT_EQ(orientation(0, 0, 1, 0, 0, 1), 1);
  EXPECT_EQ(orientation(0, 0, 0, 1, 1, 0), -1);
  EXPECT_EQ(orientation(0, 0, 1, 1, 2, 2), 0);
  EXPECT_EQ(orientation(0, 0, 0, 0, 5, 7), 0);  // coincident
  EXPECT_EQ(orientation(0, 0, 1, 0, kNaN, 1), 0);
  EXPECT_EQ(orientation(0, 0, 1, 0, 0, kInf), 0);
  // Subnormal coordinates keep their exact turn.
  const double t = 0x1p-1070;
  EXPECT_EQ(orientation(0, 0, 2 * t, t, 4 * t, 2 * t + t), 1);
  EXPECT_EQ(orientation(0, 0, 2 * t, t, 4 * t, 2 * t), 0);
  // A point a least subnormal off an edge between corners at 4, and terms
  // 2^-100 that cancel but for 2^-152, from coordinates 2^1300 apart.
  EXPECT_EQ(orientation(-4, 0, 0, 0, -2, 0x1p-1074), 1);
  EXPECT_EQ(orientation(-4, 0, 0, 0, -2, -0x1p-1074), -1);
  EXPECT_EQ(orientation(-0x1p1000, 0, 0x1p1000, 0, 0, 0x1p-1074), 1);
  EXPECT_EQ(orientation(0, 0, 0x1p600, 0x1p-650, 0x1p550, 0x1p-700), 0);
  EXPECT_EQ(orientation(0, 0, 0x1p600, 0x1p-650, 0x1p550 + 0x1p498, 0x1p-700), -1);
}

struct ConvexCase {
  const char* name;
  SPosition2D corners[4];  // cell order: (i, j), (i, j+1), (i+1, j), (i+1, j+1)
  int turn;
};

const ConvexCase kConvexCases[] = {
    {"square", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 1},
    {"mirrored", {{1, 0}, {0, 0}, {1, 1}, {0, 1}}, -1},
    {"unsorted_axes", {{1, 1}, {0, 1}, {1, 0}, {0, 0}}, 1},
    {"perspective", {{0, 0}, {1, 0}, {0, 1}, {2, 2}}, 1},
    {"kite_far_corner", {{0, 0}, {10, 0}, {0, 10}, {1e6, 1e6}}, 1},
    {"folded", {{0, 0}, {1, 0}, {0, 1}, {0.2, 0.2}}, 0},
    {"folded_far", {{0, 0}, {20, 0}, {0, 20}, {3, 3}}, 0},
    {"rows_reversed", {{0, 1}, {1, 1}, {0, 0}, {1, 0}}, -1},  // mirrored, still sound
    {"crossed_corners", {{1, 0}, {0, 0}, {0, 1}, {1, 1}}, 0},
    {"crossed_diagonal", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0},
    {"corner_on_edge", {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.5}}, 0},
    {"coincident", {{0, 0}, {0, 0}, {0, 1}, {1, 1}}, 0},
    {"collinear", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0},
    {"all_zero", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
    {"nan", {{0, 0}, {1, 0}, {0, kNaN}, {1, 1}}, 0},
    {"infinite", {{0, 0}, {kInf, 0}, {0, 1}, {1, 1}}, 0},
    // Far from the origin: a rectangle one unit in the last place high, and
    // four points on one line.
    {"sliver_far_away",
     {{1e15, 1e15}, {1e15 + 8, 1e15}, {1e15, 1e15 + 0.125}, {1e15 + 8, 1e15 + 0.125}},
     1},
    {"flat_far_away", {{1e15, 1e15}, {1e15 + 4, 1e15}, {1e15 + 8, 1e15}, {1e15 + 2, 1e15}}, 0},
};

void PrintTo(const ConvexCase& c, std::ostream* os) { *os << c.name; }

class ConvexTable : public ::testing::TestWithParam<ConvexCase> {};

TEST_P(ConvexTable, TurnAndQuad) {
  const ConvexCase& c = GetParam();
  EXPECT_EQ(convex_turn(c.corners), c.turn);
  Quad q;
  ASSERT_EQ(make_quad(c.corners, q), c.turn != 0);
  if (c.turn == 0) return;
  // The quad holds every corner, is counter-clockwise, and holds the mean
  // of the corners but no point beyond a corner along the diagonal.
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(quad_contains(q, c.corners[k].x, c.corners[k].y)) << "corner " << k;
    EXPECT_EQ(orientation(q.x[k], q.y[k], q.x[(k + 1) & 3], q.y[(k + 1) & 3], q.x[(k + 2) & 3],
                          q.y[(k + 2) & 3]),
              1);
  }
  const double mx = (c.corners[0].x + c.corners[3].x) / 2,
               my = (c.corners[0].y + c.corners[3].y) / 2;
  EXPECT_TRUE(quad_contains(q, mx, my));
  EXPECT_FALSE(quad_contains(q, 2 * c.corners[3].x - mx, 2 * c.corners[3].y - my));
}

INSTANTIATE_TEST_SUITE_P(CellGeometry, ConvexTable, ::testing::ValuesIn(kConvexCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CellGeometry, QuadIsClosedAndExactAtItsEdges) {
  // A tilted cell whose edges pass through exactly representable points.
  const SPosition2D corners[4] = {{0, 0}, {8, 2}, {-2, 8}, {6, 10}};
  Quad q;
  ASSERT_TRUE(make_quad(corners, q));
  struct {
    double x, y;
    bool in;
  } probes[] = {
      {4, 1, true},                           // middle of the first edge
      {4, std::nextafter(1.0, 0.0), false},   // a hair outside it
      {4, std::nextafter(1.0, 2.0), true},    // a hair inside
      {7, 6, true},                           // middle of the right edge
      {2, 9, true},                           // middle of the top edge
      {-1, 4, true},                          // middle of the left edge
      {-1, std::nextafter(4.0, 0.0), false},  // just outside the left edge
      {3, 5, true},                           // centre
      {8, 10, false},                         // box corner outside the cell
      {kNaN, 5, false},
      {3, kInf, false},
      {-kInf, 0, false},
  };
  for (const auto& p : probes)
    EXPECT_EQ(quad_contains(q, p.x, p.y), p.in) << "(" << p.x << ", " << p.y << ")";
}

}  // namespace
