// FFindRecord / BFindRecord and their batch forms name the record that the
// correction uses: the rule's choice, as a plain scan makes it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calibration/box_index.h"
#include "calibration/cell_geometry.h"
#include "motorcal/motor_calibrator.h"

namespace {

using Points = std::vector<SPosition2D>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rule in its plainest form.
int plain_scan(const std::vector<SCalibrateResult>& records, double x, double y) {
  // Fallback for a point that lies in some box but in no region; it stays -1 when no box holds the
  // point.
  int first_box = -1;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const SCalibrateResult& r = records[k];
    // The negated test skips boxes of zero width or height, and boxes with a NaN corner as well,
    // because each comparison with NaN is false.
    if (!(r.startPos.x < r.endPos.x && r.startPos.y < r.endPos.y)) continue;
    // A NaN point fails here for every record. Borders count as inside, so a point on an edge
    // shared by two boxes is tried against both, lower index first.
    if (!(x >= r.startPos.x && x <= r.endPos.x && y >= r.startPos.y && y <= r.endPos.y)) continue;
    // A region match beats an earlier box match. If boxes 3 and 4 both hold the point but only
    // region 4 contains it, the answer is 4; if neither region does, it is 3.
    if (motorcal::detail::region_contains(r.region, x, y)) return static_cast<int>(k);
    if (first_box < 0) first_box = static_cast<int>(k);
  }
  return first_box;
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with the same bits.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct GridCase {
  const char* name;
  int rows, cols;
  double jitter;   // in pitches; above about 0.5 cells fold and fail
  int unmeasured;  // every n-th motor point left at (0, 0), 0 for none
  double pitch = 4;
};

// A calibrated grid; motor coordinates on a quarter-pitch lattice, so that
// edge midpoints are exact.
CMotorCalibrator calibrated(const GridCase& g) {
  std::vector<double> rows, cols;
  for (int i = 0; i < g.rows; ++i) rows.push_back(g.pitch * i);
  for (int j = 0; j < g.cols; ++j) cols.push_back(g.pitch * j);
  CMotorCalibrator c;
  c.SetDesignPosition(rows, cols);
  // The seed depends on the size alone, so the 20 x 20 cases with equal jitter draw the same
  // shakes and differ only in pitch and in the points cleared.
  std::mt19937_64 rng(static_cast<std::uint64_t>(g.rows * 1000 + g.cols));
  // The range is in quarter pitches. Jitter 0.3 gives -1.2 to 1.2, which rounds to -1, 0 or 1;
  // jitter 0.6 gives up to two quarters, half a pitch.
  std::uniform_real_distribution<double> shake(-4 * g.jitter, 4 * g.jitter);
  Points motor = *c.GetDesignPosition();
  for (std::size_t n = 0; n < motor.size(); ++n) {
    SPosition2D& p = motor[n];
    p = {p.x + std::round(shake(rng)) * g.pitch / 4, p.y + std::round(shake(rng)) * g.pitch / 4};
    // Clearing comes after both draws, so it does not shift the random sequence for later points.
    // With 37, points 3, 40, 77 and so on are cleared.
    if (g.unmeasured > 0 && n % static_cast<std::size_t>(g.unmeasured) == 3) p = {};
  }
  c.SetMotorPosition(motor);
  c.CalculateCoefficient();
  return c;
}

// Random points over the grid and around it, every region corner, edge
// midpoint and box corner, and non-finite points.
Points probes(const std::vector<SCalibrateResult>& records, double extent, std::mt19937_64& rng) {
  // The margin of a tenth on each side yields points outside the grid, where the expected answer
  // is -1.
  std::uniform_real_distribution<double> pos(-0.1 * extent, 1.1 * extent);
  Points pts = {{0, 0}, {kNaN, 1}, {1, kNaN}, {kInf, 0}, {-kInf, -kInf}, {-0.0, 0}};
  for (int k = 0; k < 3000; ++k) pts.push_back({pos(rng), pos(rng)});
  // On large grids a sample of the records, to keep the plain scans short.
  const std::size_t stride = records.size() > 2000 ? 5 : 1;
  for (std::size_t n = 0; n < records.size(); n += stride) {
    const SCalibrateResult& r = records[n];
    pts.push_back(r.startPos);
    pts.push_back(r.endPos);
    for (std::size_t k = 0; k < r.region.size(); ++k) {
      // The modulo joins the last corner to the first, so the closing edge gets its midpoint too.
      const SPosition2D a = r.region[k], b = r.region[(k + 1) % r.region.size()];
      pts.push_back(a);
      pts.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
    }
  }
  return pts;
}

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class FindRecordTable : public ::testing::TestWithParam<GridCase> {};

TEST_P(FindRecordTable, NamesTheRecordTheCorrectionUses) {
  const GridCase& g = GetParam();
  CMotorCalibrator c = calibrated(g);
  std::mt19937_64 rng(77);
  for (const bool forward : {true, false}) {
    const std::vector<SCalibrateResult>& records =
        forward ? *c.GetForwardResult() : *c.GetBackwardResult();
    const Points pts = probes(records, g.pitch * std::max(g.rows, g.cols), rng);
    // No lookup returns -7, so an element the batch leaves unwritten fails the comparison below.
    std::vector<int> batch(pts.size(), -7);
    const int held = forward ? c.FFindRecords(pts, batch) : c.BFindRecords(pts, batch);
    // The correction overwrites its points, so it works on a copy and pts keeps the inputs for the
    // scan.
    Points corrected = pts;
    // A std::vector<bool> packs its bits and cannot be viewed as a span of bool, hence the plain
    // array.
    std::unique_ptr<bool[]> found(new bool[pts.size()]);
    if (forward)
      c.FCalibratePositions(corrected, {found.get(), pts.size()});
    else
      c.BCalibratePositions(corrected, {found.get(), pts.size()});
    int want_held = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const SPosition2D p = pts[i];
      const int want = plain_scan(records, p.x, p.y);
      want_held += want >= 0;
      ASSERT_EQ(forward ? c.FFindRecord(p.x, p.y) : c.BFindRecord(p.x, p.y), want)
          << (forward ? "F" : "B") << " (" << p.x << ", " << p.y << ")";
      ASSERT_EQ(batch[i], want) << (forward ? "F" : "B") << " point " << i;
      ASSERT_EQ(found[i], want >= 0);
      if (want >= 0) {
        // The record found gives the correction's result bit for bit.
        double x = p.x, y = p.y;
        // Applies the expected record to the original point in place, for comparison with the
        // batch correction.
        motorcal::detail::apply_transform(records[static_cast<std::size_t>(want)], x, y);
        ASSERT_TRUE(same_bits(x, corrected[i].x) && same_bits(y, corrected[i].y)) << "point " << i;
      }
    }
    // The batch returns how many points found a record, not how many it was given.
    EXPECT_EQ(held, want_held);
  }
}

// The 92 x 92 grids have 91 * 91 = 8281 cells, just above 2^13 = 8192.
INSTANTIATE_TEST_SUITE_P(FindRecord, FindRecordTable,
                         ::testing::Values(GridCase{"single_cell", 2, 2, 0.2, 0},
                                           GridCase{"lattice", 15, 12, 0, 0},
                                           GridCase{"distorted", 20, 20, 0.3, 0},
                                           GridCase{"failed_cells", 20, 20, 0.3, 37},
                                           GridCase{"folding", 16, 16, 0.6, 0},
                                           // Beyond 2^13 records the batch works ahead.
                                           GridCase{"large_failed", 92, 92, 0.3, 211},
                                           GridCase{"large_lattice", 92, 92, 0, 0},
                                           GridCase{"tiny_pitch", 20, 20, 0.3, 41, 1e-7}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FindRecord, BatchChecksItsSpanAndEmptyCalibratorsFindNothing) {
  CMotorCalibrator c = calibrated({"", 5, 5, 0.2, 0});
  const Points pts = {{2, 2}, {5, 5}};
  std::vector<int> short_span(1, -7), long_span(3, -7);
  // Two points need exactly two elements. A span that is too long is refused like one that is too
  // short, and neither is written to.
  EXPECT_EQ(c.FFindRecords(pts, short_span), 0);
  EXPECT_EQ(c.BFindRecords(pts, long_span), 0);
  EXPECT_EQ(short_span, std::vector<int>(1, -7));
  EXPECT_EQ(long_span, std::vector<int>(3, -7));
  EXPECT_EQ(c.FFindRecords({}, {}), 0);

  CMotorCalibrator empty;
  std::vector<int> out(2, -7);
  EXPECT_EQ(empty.FFindRecord(0, 0), -1);
  // Here the sizes match, so the call does run and overwrites each -7 with -1.
  EXPECT_EQ(empty.BFindRecords(pts, out), 0);
  EXPECT_EQ(out, std::vector<int>(2, -1));
}

}  // namespace
