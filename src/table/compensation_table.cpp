#include "motorcal/compensation_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "calibration/cell_geometry.h"
#include "table/outside_rule.h"

namespace {

using motorcal::detail::apply;
using motorcal::detail::Edge;
using motorcal::detail::OutsideRule;
using motorcal::detail::Records;
using motorcal::detail::records_of;
using motorcal::detail::Region;
using motorcal::detail::region_edges;

std::string number_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string point_text(const SPosition2D& p) {
  return "(" + number_text(p.x) + ", " + number_text(p.y) + ")";
}

int fail(SCompTableError& error, int status, std::string message) {
  error.status = status;
  error.message = std::move(message);
  return 0;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// -0 written as 0: a table never holds a negative zero.
double no_negative_zero(double v) { return v == 0.0 ? 0.0 : v; }

// How far from an edge of the box rounding may carry a node: a billionth
// of the box's extent (a default step, the smallest pitch, may fall short
// of the nominal pitch by a unit in the last place of the coordinates, once
// per node), plus a few units in the last place of the coordinates (which
// dominate for small cells far from 0); never more than a quarter step, so
// that only the node nearest an edge can be moved onto it.
double edge_tolerance(double low, double high, double step) {
  const double rounding = 1e-9 * (high - low) + 16 * std::numeric_limits<double>::epsilon() *
                                                    std::max(std::abs(low), std::abs(high));
  return std::min(rounding, step / 4);
}

double snap(double v, double low, double high, double tolerance) {
  if (std::abs(v - low) <= tolerance) return low;
  if (std::abs(v - high) <= tolerance) return high;
  return v;
}

struct Axis {
  const char* name;  // "x" or "y"
  double low;
  double high;
  double step;
  double origin;
  double tolerance;
  std::optional<long long> count;
  bool checked;  // outside mode error: the nodes must stay in the box
};

// Resolves and checks the count along one axis: by default as many nodes as
// fit from the origin to the box's far edge.
int plan_axis(const Axis& axis, long long& count, SCompTableError& error) {
  const double tolerance = axis.tolerance;
  const std::string name(axis.name);
  if (axis.checked && (axis.origin < axis.low - tolerance || axis.origin > axis.high + tolerance))
    return fail(error, kCompTableOriginOutside,
                "the origin's " + name + " = " + number_text(axis.origin) +
                    " lies outside the calibrated area, which spans " + name + " = " +
                    number_text(axis.low) + " to " + number_text(axis.high));
  const double span = std::max(axis.high - axis.origin, 0.0);
  if (!axis.count) {
    const double intervals = std::floor((span + tolerance) / axis.step);
    if (!(intervals < static_cast<double>(kCompTableMaxCount)))
      return fail(error, kCompTableTooManyNodes,
                  "a step of " + number_text(axis.step) + " along " + name + " gives more than " +
                      std::to_string(kCompTableMaxCount) + " nodes; give a larger --step");
    count = static_cast<long long>(intervals) + 1;
    // The quotient may round up by one; the check below must hold.
    if (count > 1 &&
        axis.origin + static_cast<double>(count - 1) * axis.step > axis.high + tolerance)
      --count;
    return 1;
  }
  count = *axis.count;
  if (count < 1)
    return fail(error, kCompTableBadCount,
                "the count along " + name + " must be at least 1, not " + std::to_string(count));
  if (count > kCompTableMaxCount)
    return fail(
        error, kCompTableTooManyNodes,
        "the count along " + name + " is above the limit of " + std::to_string(kCompTableMaxCount));
  const double last = axis.origin + static_cast<double>(count - 1) * axis.step;
  if (axis.checked && last > axis.high + tolerance) {
    const double intervals = std::floor((span + tolerance) / axis.step);
    return fail(error, kCompTablePastArea,
                std::to_string(count) + " nodes along " + name + " reach " + name + " = " +
                    number_text(last) + ", past the calibrated area's edge at " + name + " = " +
                    number_text(axis.high) + " (at most " +
                    std::to_string(static_cast<long long>(intervals) + 1) + " fit)");
  }
  return 1;
}

bool complete(const SCalibrateResult& r) { return r.region.size() == 4; }

SPosition2D mid(const SPosition2D& a, const SPosition2D& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// Lattice nodes [i0, i1] x [j0, j1] (inclusive), as indices of a layout's
// lattice.
struct Rect {
  long long i0 = 0, i1 = -1, j0 = 0, j1 = -1;
  long long nodes() const { return (i1 - i0 + 1) * (j1 - j0 + 1); }
};

// The search for the default area over the lattice of `lattice` (its
// latticeOrigin, step and box; firstColumn and firstRow 0), nx by ny nodes.
// Large lattices are searched on every m-th node first, and the rectangle
// found is then grown node by node.
class AreaSearch {
 public:
  AreaSearch(Region& region, const SCompTableLayout& lattice, long long nx, long long ny)
      : region_(region), lattice_(lattice), nx_(nx), ny_(ny) {
    constexpr double kSearchNodes = 1 << 22;
    const double total = static_cast<double>(nx) * static_cast<double>(ny);
    if (total > kSearchNodes)
      m_ = static_cast<long long>(std::ceil(std::sqrt(total / kSearchNodes)));
  }

  // The largest rectangle wholly inside the region (from lattice node
  // (0, 0) when from_origin); false when no node is inside.
  bool find(bool from_origin, Rect& best) {
    const long long cx = (nx_ - 1) / m_ + 1;
    const long long cy = (ny_ - 1) / m_ + 1;
    // Per coarse cell: inside (corners, edge middles, centre); per coarse
    // node and coarse edge likewise.
    std::vector<unsigned char> node(static_cast<std::size_t>(cx * cy));
    std::vector<unsigned char> hedge(static_cast<std::size_t>(cx * cy));  // to (a + 1, b)
    std::vector<unsigned char> vedge(static_cast<std::size_t>(cx * cy));  // to (a, b + 1)
    std::vector<unsigned char> cell(static_cast<std::size_t>(cx * cy));
    std::vector<SPosition2D> row, above, points;
    std::vector<int> records;
    const auto test = [&](std::vector<unsigned char>& flags, long long b) {
      records.resize(points.size());
      region_.find(points, records);
      for (std::size_t a = 0; a < points.size(); ++a)
        flags[static_cast<std::size_t>(b * cx) + a] = records[a] >= 0;
    };
    const auto coarse_row = [&](long long b, std::vector<SPosition2D>& out) {
      out.resize(static_cast<std::size_t>(cx));
      for (long long a = 0; a < cx; ++a) out[static_cast<std::size_t>(a)] = at(a * m_, b * m_);
    };
    coarse_row(0, row);
    for (long long b = 0; b < cy; ++b) {
      points = row;
      test(node, b);
      points.clear();
      for (long long a = 0; a + 1 < cx; ++a)
        points.push_back(
            mid(row[static_cast<std::size_t>(a)], row[static_cast<std::size_t>(a + 1)]));
      test(hedge, b);
      if (b + 1 < cy) {
        coarse_row(b + 1, above);
        points.clear();
        for (long long a = 0; a < cx; ++a)
          points.push_back(
              mid(row[static_cast<std::size_t>(a)], above[static_cast<std::size_t>(a)]));
        test(vedge, b);
        points.clear();
        for (long long a = 0; a + 1 < cx; ++a) {
          const auto k = static_cast<std::size_t>(a);
          points.push_back(mid(mid(row[k], row[k + 1]), mid(above[k], above[k + 1])));
        }
        test(cell, b);
        std::swap(row, above);
      }
    }
    const auto idx = [&](long long a, long long b) { return static_cast<std::size_t>(b * cx + a); };
    for (long long b = 0; b + 1 < cy; ++b)
      for (long long a = 0; a + 1 < cx; ++a)
        cell[idx(a, b)] = cell[idx(a, b)] && node[idx(a, b)] && node[idx(a + 1, b)] &&
                          node[idx(a, b + 1)] && node[idx(a + 1, b + 1)] && hedge[idx(a, b)] &&
                          hedge[idx(a, b + 1)] && vedge[idx(a, b)] && vedge[idx(a + 1, b)];

    // Coarse rectangle of nodes, then in lattice indices.
    Rect c;
    bool any = false;
    long long best_nodes = 0;
    const auto consider = [&](long long a0, long long a1, long long b0, long long b1) {
      const long long n = (a1 - a0 + 1) * (b1 - b0 + 1);
      if (n > best_nodes) {
        best_nodes = n;
        c = {a0, a1, b0, b1};
        any = true;
      }
    };
    if (cx >= 2 && cy >= 2) {
      if (from_origin) {
        // Columns of cells from row 0 up, as long as every column has one.
        long long height = std::numeric_limits<long long>::max();
        for (long long a = 0; a + 1 < cx; ++a) {
          long long run = 0;
          while (run + 1 < cy && run < height && cell[idx(a, run)]) ++run;
          height = std::min(height, run);
          if (height == 0) break;
          consider(0, a + 1, 0, height);
        }
      } else {
        // Largest rectangle of cells by the histogram of runs upward.
        std::vector<long long> height(static_cast<std::size_t>(cx - 1), 0);
        std::vector<long long> stack;
        for (long long b = 0; b + 1 < cy; ++b) {
          for (long long a = 0; a + 1 < cx; ++a) {
            auto& h = height[static_cast<std::size_t>(a)];
            h = cell[idx(a, b)] ? h + 1 : 0;
          }
          stack.clear();
          for (long long a = 0; a <= cx - 1; ++a) {
            const long long h = a < cx - 1 ? height[static_cast<std::size_t>(a)] : 0;
            while (!stack.empty() && height[static_cast<std::size_t>(stack.back())] >= h) {
              const long long top = stack.back();
              stack.pop_back();
              const long long ht = height[static_cast<std::size_t>(top)];
              const long long left = stack.empty() ? 0 : stack.back() + 1;
              if (ht > 0) consider(left, a, b + 1 - ht, b + 1);
            }
            stack.push_back(a);
          }
        }
      }
    }
    if (!any) {
      // No cell inside: a run of nodes along a row or a column, or one node.
      const auto runs = [&](bool along_x) {
        const long long outer = along_x ? cy : cx;
        const long long inner = along_x ? cx : cy;
        for (long long o = 0; o < (from_origin ? 1 : outer); ++o) {
          long long start = -1;
          for (long long k = 0; k <= inner; ++k) {
            const long long a = along_x ? k : o;
            const long long b = along_x ? o : k;
            const bool in = k < inner && node[idx(a, b)];
            const bool joined =
                start >= 0 && in && (along_x ? hedge[idx(a - 1, b)] : vedge[idx(a, b - 1)]);
            if (start >= 0 && !joined) {
              const long long end = k - 1;
              if (along_x)
                consider(start, end, o, o);
              else
                consider(o, o, start, end);
              start = -1;
            }
            if (in && start < 0 && (!from_origin || k == 0)) start = k;
          }
        }
      };
      runs(true);
      runs(false);
    }
    if (!any) return false;
    best = {c.i0 * m_, std::min(c.i1 * m_, nx_ - 1), c.j0 * m_, std::min(c.j1 * m_, ny_ - 1)};
    if (m_ > 1) grow(best, from_origin);
    return true;
  }

 private:
  SPosition2D at(long long i, long long j) const { return lattice_.Node(i, j); }

  // Whether the region holds every node, edge middle and cell centre of r.
  bool holds(const Rect& r) {
    std::vector<SPosition2D> points;
    for (long long j = r.j0; j <= r.j1; ++j) {
      points.clear();
      for (long long i = r.i0; i <= r.i1; ++i) {
        const SPosition2D p = at(i, j);
        points.push_back(p);
        if (i < r.i1) points.push_back(mid(p, at(i + 1, j)));
        if (j < r.j1) {
          points.push_back(mid(p, at(i, j + 1)));
          if (i < r.i1)
            points.push_back(mid(mid(p, at(i + 1, j)), mid(at(i, j + 1), at(i + 1, j + 1))));
        }
      }
      if (!region_.all_inside(points)) return false;
    }
    return true;
  }

  // Grows r one node at a time on each side while the region holds the
  // strip added.
  void grow(Rect& r, bool from_origin) {
    for (int side = 0; side < 4; ++side) {
      if (from_origin && (side == 0 || side == 2)) continue;
      for (long long k = 1; k < m_; ++k) {
        Rect strip = r;
        Rect grown = r;
        if (side == 0) {
          if (r.i0 == 0) break;
          strip.i1 = r.i0;
          strip.i0 = grown.i0 = r.i0 - 1;
        } else if (side == 1) {
          if (r.i1 + 1 >= nx_) break;
          strip.i0 = r.i1;
          strip.i1 = grown.i1 = r.i1 + 1;
        } else if (side == 2) {
          if (r.j0 == 0) break;
          strip.j1 = r.j0;
          strip.j0 = grown.j0 = r.j0 - 1;
        } else {
          if (r.j1 + 1 >= ny_) break;
          strip.j0 = r.j1;
          strip.j1 = grown.j1 = r.j1 + 1;
        }
        if (!holds(strip)) break;
        r = grown;
      }
    }
  }

  Region& region_;
  const SCompTableLayout& lattice_;
  long long nx_, ny_;
  long long m_ = 1;
};

}  // namespace

SPosition2D SCompTableLayout::Node(long long i, long long j) const {
  return {snap(latticeOrigin.x + static_cast<double>(firstColumn + i) * step.x, areaLow.x,
               areaHigh.x, edgeTolerance.x),
          snap(latticeOrigin.y + static_cast<double>(firstRow + j) * step.y, areaLow.y, areaHigh.y,
               edgeTolerance.y)};
}

int PlanCompTable(CMotorCalibrator& calibrator, const SCompTableRequest& request,
                  SCompTableLayout& layout, SCompTableError& error) {
  error = {};
  SCompTableLayout plan;
  plan.direction = request.direction == kCompTableForward ? kCompTableForward : kCompTableBackward;
  plan.scale = request.scale;
  plan.nodeScale = request.nodeScale;
  plan.outside = request.outside;
  if (!std::isfinite(request.scale) || request.scale == 0.0)
    return fail(
        error, kCompTableBadScale,
        "the scale must be a finite number other than 0, not " + number_text(request.scale));
  if (!std::isfinite(request.nodeScale) || request.nodeScale == 0.0)
    return fail(error, kCompTableBadScale,
                "the node scale must be a finite number other than 0, not " +
                    number_text(request.nodeScale));
  if (request.outside < kCompTableOutsideError || request.outside > kCompTableOutsideZero)
    return fail(error, kCompTableBadOutside,
                "unknown outside mode " + std::to_string(request.outside));
  const bool checked = plan.outside == kCompTableOutsideError;

  const Records& records = records_of(calibrator, plan.direction);
  bool any = false;
  double pitch_x = std::numeric_limits<double>::infinity();
  double pitch_y = std::numeric_limits<double>::infinity();
  const auto take_pitch = [](double& pitch, double a, double b) {
    const double d = std::abs(b - a);
    if (positive_finite(d)) pitch = std::min(pitch, d);
  };
  for (const SCalibrateResult& r : records) {
    if (r.region.empty()) continue;
    if (!any) {
      plan.areaLow = r.startPos;
      plan.areaHigh = r.endPos;
      any = true;
    } else {
      plan.areaLow = {std::min(plan.areaLow.x, r.startPos.x),
                      std::min(plan.areaLow.y, r.startPos.y)};
      plan.areaHigh = {std::max(plan.areaHigh.x, r.endPos.x),
                       std::max(plan.areaHigh.y, r.endPos.y)};
    }
    if (complete(r)) {
      // Corners in grid order: (i, j), (i, j+1), (i+1, j), (i+1, j+1).
      take_pitch(pitch_x, r.region[0].x, r.region[1].x);
      take_pitch(pitch_x, r.region[2].x, r.region[3].x);
      take_pitch(pitch_y, r.region[0].y, r.region[2].y);
      take_pitch(pitch_y, r.region[1].y, r.region[3].y);
    }
  }
  if (!any || !std::isfinite(plan.areaLow.x) || !std::isfinite(plan.areaLow.y) ||
      !std::isfinite(plan.areaHigh.x) || !std::isfinite(plan.areaHigh.y))
    return fail(error, kCompTableNoCells,
                any ? "the calibrated area is not finite" : "the records hold no calibrated cell");

  if (request.step) {
    plan.step = *request.step;
    if (!positive_finite(plan.step.x) || !positive_finite(plan.step.y))
      return fail(error, kCompTableBadStep,
                  "the step must be a positive number, not " + point_text(plan.step));
  } else {
    if (!std::isfinite(pitch_x) || !std::isfinite(pitch_y))
      return fail(error, kCompTableNoPitch,
                  "the records hold no complete cell to take the step from; give a step");
    plan.step = {pitch_x, pitch_y};
  }

  plan.edgeTolerance = {edge_tolerance(plan.areaLow.x, plan.areaHigh.x, plan.step.x),
                        edge_tolerance(plan.areaLow.y, plan.areaHigh.y, plan.step.y)};
  if (request.origin && (!std::isfinite(request.origin->x) || !std::isfinite(request.origin->y)))
    return fail(error, kCompTableBadOrigin,
                "the origin must be finite, not " + point_text(*request.origin));
  plan.latticeOrigin = request.origin.value_or(plan.areaLow);

  // The counts of the lattice from its origin to the box's far edges, or
  // as requested.
  long long nx = 0, ny = 0;
  const bool default_counts = !request.countX && !request.countY;
  const std::optional<long long> none;
  if (!plan_axis({"x", plan.areaLow.x, plan.areaHigh.x, plan.step.x, plan.latticeOrigin.x,
                  plan.edgeTolerance.x, request.origin ? request.countX : none, checked},
                 nx, error) ||
      !plan_axis({"y", plan.areaLow.y, plan.areaHigh.y, plan.step.y, plan.latticeOrigin.y,
                  plan.edgeTolerance.y, request.origin ? request.countY : none, checked},
                 ny, error))
    return 0;
  if (nx > kCompTableMaxNodes / ny)
    return fail(error, kCompTableTooManyNodes,
                std::to_string(nx) + " x " + std::to_string(ny) + " nodes are above the limit of " +
                    std::to_string(kCompTableMaxNodes));

  Region region(calibrator, plan.direction);
  plan.countX = nx;
  plan.countY = ny;
  plan.areaChoice = request.origin ? kCompTableAreaToEdge : kCompTableAreaLargest;
  if (!request.origin || (checked && default_counts)) {
    Rect r;
    AreaSearch search(region, plan, nx, ny);
    if (!search.find(request.origin.has_value(), r)) {
      if (request.origin)
        return fail(error, kCompTableOriginOutside,
                    "the origin " + point_text(plan.Node(0, 0)) + " lies in no calibrated cell");
      return fail(error, kCompTableNoArea,
                  "no node of the step lattice lies in a calibrated cell; give a smaller step, "
                  "or an origin and counts");
    }
    plan.firstColumn = r.i0;
    plan.firstRow = r.j0;
    plan.countX = r.i1 - r.i0 + 1;
    plan.countY = r.j1 - r.j0 + 1;
    plan.areaChoice = request.origin ? kCompTableAreaFromOrigin : kCompTableAreaLargest;
  }
  if (!request.origin && !default_counts) {
    // Counts given from the largest rectangle's corner on.
    const SPosition2D corner = plan.Node(0, 0);
    if (!plan_axis({"x", plan.areaLow.x, plan.areaHigh.x, plan.step.x, corner.x,
                    plan.edgeTolerance.x, request.countX ? request.countX : plan.countX, checked},
                   plan.countX, error) ||
        !plan_axis({"y", plan.areaLow.y, plan.areaHigh.y, plan.step.y, corner.y,
                    plan.edgeTolerance.y, request.countY ? request.countY : plan.countY, checked},
                   plan.countY, error))
      return 0;
    plan.areaChoice = kCompTableAreaGiven;
  }
  if (request.origin && request.countX && request.countY) plan.areaChoice = kCompTableAreaGiven;
  if (plan.countX > kCompTableMaxNodes / plan.countY)
    return fail(error, kCompTableTooManyNodes,
                std::to_string(plan.countX) + " x " + std::to_string(plan.countY) +
                    " nodes are above the limit of " + std::to_string(kCompTableMaxNodes));
  plan.origin = plan.Node(0, 0);

  if (request.zeroAt) {
    const SPosition2D z = *request.zeroAt;
    const SPosition2D last = plan.Last();
    if (!std::isfinite(z.x) || !std::isfinite(z.y) || z.x < plan.origin.x || z.x > last.x ||
        z.y < plan.origin.y || z.y > last.y)
      return fail(error, kCompTableBadZeroAt,
                  "the zero point " + point_text(z) + " lies outside the table's area " +
                      point_text(plan.origin) + " to " + point_text(last));
    if (checked && !region.inside(z))
      return fail(error, kCompTableBadZeroAt,
                  "the zero point " + point_text(z) + " lies in no calibrated cell");
    plan.hasZeroAt = true;
    plan.zeroAt = z;
  }
  layout = plan;
  return 1;
}

int ComputeCompTable(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                     const CompTableConsumer& consume, SCompTableError& error) {
  error = {};
  const std::size_t size =
      static_cast<std::size_t>(std::min<long long>(layout.countX, kCompTableBlockNodes));
  std::vector<SPosition2D> nodes(size);
  std::vector<SPosition2D> written(size);
  std::vector<SPosition2D> corrected(size);
  std::vector<SPosition2D> offsets(size);
  std::vector<int> records(size);
  const auto found = std::make_unique<bool[]>(size);
  const bool forward = layout.direction == kCompTableForward;
  Region region(calibrator, layout.direction);
  const OutsideRule rule(calibrator, layout.direction, layout.outside);

  // The zero point's offset, by the nodes' own rule.
  SPosition2D zero{0.0, 0.0};
  if (layout.hasZeroAt) {
    bool zeroed = false;
    if (region.inside(layout.zeroAt)) {
      const SPosition2D c = rule.correct(layout.zeroAt, -1);
      zero = {c.x - layout.zeroAt.x, c.y - layout.zeroAt.y};
    } else if (!rule.outside_offset(layout.zeroAt, zero, zeroed)) {
      return fail(error, kCompTableBadZeroAt,
                  "the zero point " + point_text(layout.zeroAt) + " lies in no calibrated cell");
    }
  }

  for (long long j = 0; j < layout.countY; ++j) {
    for (long long i0 = 0; i0 < layout.countX; i0 += static_cast<long long>(size)) {
      const auto n =
          static_cast<std::size_t>(std::min<long long>(layout.countX - i0, kCompTableBlockNodes));
      for (std::size_t k = 0; k < n; ++k) {
        nodes[k] = layout.Node(i0 + static_cast<long long>(k), j);
        corrected[k] = nodes[k];
      }
      region.find({nodes.data(), n}, {records.data(), n});
      const std::span<SPosition2D> points(corrected.data(), n);
      const std::span<bool> flags(found.get(), n);
      if (forward)
        calibrator.FCalibratePositions(points, flags);
      else
        calibrator.BCalibratePositions(points, flags);
      long long outside = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const auto where = [&] {
          return "node " + point_text(nodes[k]) + " (column " +
                 std::to_string(i0 + static_cast<long long>(k)) + ", row " + std::to_string(j) +
                 ")";
        };
        SPosition2D offset;
        bool zeroed = false;
        if (records[k] >= 0 && flags[k]) {
          offset = {corrected[k].x - nodes[k].x, corrected[k].y - nodes[k].y};
        } else {
          ++outside;
          if (!rule.outside_offset(nodes[k], offset, zeroed))
            return fail(error, kCompTableNodeOutside, where() + " lies in no calibrated cell");
        }
        if (layout.hasZeroAt && !zeroed) offset = {offset.x - zero.x, offset.y - zero.y};
        offsets[k] = {no_negative_zero(offset.x * layout.scale),
                      no_negative_zero(offset.y * layout.scale)};
        if (!std::isfinite(offsets[k].x) || !std::isfinite(offsets[k].y))
          return fail(error, kCompTableNotFinite,
                      "the correction at " + where() + " is not finite");
        written[k] = {no_negative_zero(nodes[k].x * layout.nodeScale),
                      no_negative_zero(nodes[k].y * layout.nodeScale)};
      }
      SCompTableBlock block;
      block.first = j * layout.countX + i0;
      block.row = j;
      block.column = i0;
      block.gridNodes = {nodes.data(), n};
      block.nodes = {written.data(), n};
      block.offsets = {offsets.data(), n};
      block.outside = outside;
      if (!consume(block)) return fail(error, kCompTableStopped, {});
    }
  }
  return 1;
}

double CompTableWrittenOffset(double value, int decimals) {
  if (decimals < 0 || !std::isfinite(value)) return value;
  char buffer[512];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (written.ec != std::errc()) return value;
  double read = value;
  std::from_chars(buffer, written.ptr, read);
  return read;
}

// ------------------------------------------------------------ verification

struct CCompTableVerifier::Impl {
  Impl(CMotorCalibrator& c, const SCompTableLayout& l, int d)
      : calibrator(c), layout(l), decimals(d), region(c, l.direction) {}

  CMotorCalibrator& calibrator;
  SCompTableLayout layout;
  int decimals;
  Region region;
  bool edge_done = false;
  // Per node of the row below and of the row being filled: its position
  // (grid units) and what writing did to its offset (grid units).
  std::vector<SPosition2D> previous_nodes, current_nodes;
  std::vector<SPosition2D> previous_rounding, current_rounding;
  // Check points waiting for one lookup, each with the nodes it lies
  // between: up to four (row 0 below, 1 current; column), equal weights.
  struct Check {
    SPosition2D p;
    int count;
    std::array<std::pair<int, std::size_t>, 4> from;
  };
  std::vector<Check> checks;
  std::vector<SPosition2D> points;
  std::vector<int> records;
  SCompTableVerifyResult result;

  void add(const SCompTableBlock& block) {
    if (block.column == 0) {
      current_nodes.clear();
      current_rounding.clear();
    }
    for (std::size_t k = 0; k < block.gridNodes.size(); ++k) {
      current_nodes.push_back(block.gridNodes[k]);
      const double rx = CompTableWrittenOffset(block.offsets[k].x, decimals) - block.offsets[k].x;
      const double ry = CompTableWrittenOffset(block.offsets[k].y, decimals) - block.offsets[k].y;
      current_rounding.push_back({rx / layout.scale, ry / layout.scale});
    }
    if (static_cast<long long>(current_nodes.size()) == layout.countX) {
      check_row(block.row);
      std::swap(previous_nodes, current_nodes);
      std::swap(previous_rounding, current_rounding);
    }
  }

  const std::vector<SPosition2D>& nodes_of(int row) const {
    return row == 0 ? previous_nodes : current_nodes;
  }
  const std::vector<SPosition2D>& rounding_of(int row) const {
    return row == 0 ? previous_rounding : current_rounding;
  }

  // The check points that a complete row adds: the middles of its edges
  // along x, and, above the first row, the middles of the edges along y
  // down to the previous row and the centres of the cells between the two.
  void check_row(long long row) {
    const std::size_t n = current_nodes.size();
    const auto add_check = [&](int count, std::array<std::pair<int, std::size_t>, 4> from) {
      SPosition2D p;
      if (count == 2) {
        p = mid(nodes_of(from[0].first)[from[0].second], nodes_of(from[1].first)[from[1].second]);
      } else {
        p = mid(
            mid(nodes_of(from[0].first)[from[0].second], nodes_of(from[1].first)[from[1].second]),
            mid(nodes_of(from[2].first)[from[2].second], nodes_of(from[3].first)[from[3].second]));
      }
      checks.push_back({p, count, from});
      if (checks.size() >= kCompTableBlockNodes) check_points();
    };
    for (std::size_t i = 0; i + 1 < n; ++i) add_check(2, {{{1, i}, {1, i + 1}, {}, {}}});
    if (row > 0) {
      for (std::size_t i = 0; i < n; ++i) add_check(2, {{{0, i}, {1, i}, {}, {}}});
      for (std::size_t i = 0; i + 1 < n; ++i)
        add_check(4, {{{0, i}, {0, i + 1}, {1, i}, {1, i + 1}}});
    }
    check_points();
  }

  void check_points() {
    const std::size_t n = checks.size();
    if (n == 0) return;
    points.resize(n);
    records.resize(n);
    for (std::size_t k = 0; k < n; ++k) points[k] = checks[k].p;
    region.find(points, records);
    const Records& recs = region.records();
    for (std::size_t k = 0; k < n; ++k) {
      if (records[k] < 0) {
        ++result.outside;
        continue;
      }
      const SCalibrateResult& cell = recs[static_cast<std::size_t>(records[k])];
      const Check& c = checks[k];
      // Each node as the check point's own cell corrects it, plus the
      // rounding of its written offset, interpolated as the table is.
      std::array<SPosition2D, 4> v{};
      for (int m = 0; m < c.count; ++m) {
        const SPosition2D& q = nodes_of(
            c.from[static_cast<std::size_t>(m)].first)[c.from[static_cast<std::size_t>(m)].second];
        const SPosition2D& r = rounding_of(
            c.from[static_cast<std::size_t>(m)].first)[c.from[static_cast<std::size_t>(m)].second];
        const SPosition2D t = apply(cell, q);
        v[static_cast<std::size_t>(m)] = {(t.x - q.x) + r.x, (t.y - q.y) + r.y};
      }
      const SPosition2D interpolated =
          c.count == 2 ? mid(v[0], v[1]) : mid(mid(v[0], v[1]), mid(v[2], v[3]));
      const SPosition2D t = apply(cell, c.p);
      const double d = std::hypot(interpolated.x - (t.x - c.p.x), interpolated.y - (t.y - c.p.y));
      if (!std::isfinite(d)) {
        ++result.outside;
        continue;
      }
      if (result.points++ == 0 || d > result.interpolation) {
        result.interpolation = d;
        result.interpolationAt = c.p;
      }
    }
    checks.clear();
  }

  // The largest step between neighbouring cells' transforms along their
  // shared edges, at points along each edge inside the table's area.
  void edge_step() {
    edge_done = true;
    const SPosition2D low = layout.origin;
    const SPosition2D high = layout.Last();
    result.edgeStep = 0.0;
    result.edgeStepAt = low;
    bool first = true;
    const Records& recs = region.records();
    constexpr int kSamples = 8;
    for (const Edge& e : region_edges(recs)) {
      if (e.second < 0) continue;
      for (int s = 1; s < kSamples; ++s) {
        const double t = static_cast<double>(s) / kSamples;
        const SPosition2D q{e.a.x + t * (e.b.x - e.a.x), e.a.y + t * (e.b.y - e.a.y)};
        if (q.x < low.x || q.x > high.x || q.y < low.y || q.y > high.y) continue;
        const SPosition2D a = apply(recs[static_cast<std::size_t>(e.first)], q);
        const SPosition2D b = apply(recs[static_cast<std::size_t>(e.second)], q);
        const double d = std::hypot(a.x - b.x, a.y - b.y);
        if (!std::isfinite(d)) continue;
        if (first || d > result.edgeStep) {
          result.edgeStep = d;
          result.edgeStepAt = q;
          first = false;
        }
      }
    }
  }
};

CCompTableVerifier::CCompTableVerifier(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                                       int decimals)
    : impl_(std::make_unique<Impl>(calibrator, layout, decimals)) {}

CCompTableVerifier::~CCompTableVerifier() = default;

void CCompTableVerifier::Add(const SCompTableBlock& block) { impl_->add(block); }

const SCompTableVerifyResult& CCompTableVerifier::Result() {
  if (!impl_->edge_done) impl_->edge_step();
  return impl_->result;
}
