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

bool finite(const SPosition2D& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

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

// Lattice node n along one axis (see SCompTableLayout).
double lattice_coordinate(long long n, double origin, double step, double digits, double divisor) {
  const auto k = static_cast<double>(n);
  if (divisor > 0) return (k * digits) / divisor;
  return origin + k * step;
}

// The default step from the pitch: the largest of {1, 2, 2.5, 5} x 10^k
// not above 1.001 times it, read from its decimal digits so that it is the
// double nearest that number.
double round_step(double pitch) {
  const double limit = pitch * 1.001;
  if (!positive_finite(limit)) return pitch;
  const int k = static_cast<int>(std::floor(std::log10(limit)));
  for (int e = k + 1; e >= k - 1; --e) {
    for (const char* m : {"5", "2.5", "2", "1"}) {
      const std::string text = std::string(m) + "e" + std::to_string(e);
      double v = 0;
      const auto read = std::from_chars(text.data(), text.data() + text.size(), v);
      if (read.ec == std::errc() && positive_finite(v) && v <= limit) return v;
    }
  }
  return pitch;
}

// The step as digits / divisor with the divisor a power of ten up to
// 10^22 and the digits a whole number below 2^53 (both exact, so that
// multiples of the step come out correctly rounded); digits = step,
// divisor 1 when it has no such form.
void decimal_step(double step, double& digits, double& divisor) {
  double p = 1;
  for (int e = 0; e <= 22; ++e, p *= 10) {
    const double d = step * p;
    if (e > 0 && !(d < 0x1p53)) break;
    if (d == std::floor(d) && d / p == step) {
      digits = d;
      divisor = p;
      return;
    }
  }
  digits = step;
  divisor = 1;
}

// The multiples of the step along one axis of the box [low, high]:
// inside it (within the tolerance), or covering it (the first at or below
// low, the last at or above high). False when their numbers are too large
// for the lattice to tell them apart, or none lies inside.
bool round_axis(double low, double high, double tolerance, double digits, double divisor,
                double step, bool covering, long long& first, long long& last) {
  constexpr double kLargest = 0x1p52;
  const double a =
      covering ? std::floor((low + tolerance) / step) : std::ceil((low - tolerance) / step);
  const double b =
      covering ? std::ceil((high - tolerance) / step) : std::floor((high + tolerance) / step);
  if (!(std::abs(a) < kLargest) || !(std::abs(b) < kLargest)) return false;
  first = static_cast<long long>(a);
  last = static_cast<long long>(b);
  // The quotients may be off by one where the division rounded.
  const auto at = [&](long long n) { return lattice_coordinate(n, 0, step, digits, divisor); };
  if (covering) {
    while (at(first) > low + tolerance) --first;
    while (at(last) < high - tolerance) ++last;
  } else {
    while (at(first) < low - tolerance) ++first;
    while (at(last) > high + tolerance) --last;
  }
  return first <= last;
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

// The search for the default area over nx by ny nodes of the lattice of
// `lattice`, from its node (0, 0) (lattice node (firstColumn, firstRow)).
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

SPosition2D times(const SPosition2D& p, double k) { return {p.x * k, p.y * k}; }

std::string node_name(const SCompTableLayout& layout, long long i, long long j) {
  return "node " + point_text(layout.Node(i, j)) + " (column " + std::to_string(i) + ", row " +
         std::to_string(j) + ")";
}

// The nodes run monotonically from the first to the last along each axis,
// so that these two bound them all, in grid units and scaled.
bool nodes_finite(const SCompTableLayout& layout, SCompTableError& error) {
  const long long i = layout.countX - 1;
  const long long j = layout.countY - 1;
  const SPosition2D last = layout.Last();
  if (!finite(last))
    return fail(error, kCompTableNodesNotFinite,
                "the last node, column " + std::to_string(i) + ", row " + std::to_string(j) +
                    ", lies at " + point_text(last) + ", which is not finite") != 0;
  const double k = layout.nodeScale;
  for (const auto& [a, b] : {std::pair{0LL, 0LL}, std::pair{i, j}})
    if (!finite(times(layout.Node(a, b), k)))
      return fail(error, kCompTableNodeScaleOverflow,
                  "the node scale " + number_text(k) + " takes " + node_name(layout, a, b) +
                      " to " + point_text(times(layout.Node(a, b), k)) + ", which is not finite") !=
             0;
  if (!finite(times(layout.step, k)))
    return fail(error, kCompTableNodeScaleOverflow,
                "the node scale " + number_text(k) + " takes the step " + point_text(layout.step) +
                    " to " + point_text(times(layout.step, k)) + ", which is not finite") != 0;
  return true;
}

// The offset at the layout's zero point ((0, 0) without one), by the
// nodes' own rule; false when it has none.
bool zero_offset(Region& region, const OutsideRule& rule, const SCompTableLayout& layout,
                 SPosition2D& zero) {
  zero = {0.0, 0.0};
  if (!layout.hasZeroAt) return true;
  bool zeroed = false;
  if (region.inside(layout.zeroAt)) {
    const SPosition2D c = rule.correct(layout.zeroAt, -1);
    zero = {c.x - layout.zeroAt.x, c.y - layout.zeroAt.y};
    return true;
  }
  return rule.outside_offset(layout.zeroAt, zero, zeroed);
}

}  // namespace

SPosition2D SCompTableLayout::Node(long long i, long long j) const {
  return {
      snap(
          lattice_coordinate(firstColumn + i, latticeOrigin.x, step.x, stepDigits.x, stepDivisor.x),
          areaLow.x, areaHigh.x, edgeTolerance.x),
      snap(lattice_coordinate(firstRow + j, latticeOrigin.y, step.y, stepDigits.y, stepDivisor.y),
           areaLow.y, areaHigh.y, edgeTolerance.y)};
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
    plan.step = {round_step(pitch_x), round_step(pitch_y)};
  }

  plan.edgeTolerance = {edge_tolerance(plan.areaLow.x, plan.areaHigh.x, plan.step.x),
                        edge_tolerance(plan.areaLow.y, plan.areaHigh.y, plan.step.y)};
  if (request.origin && (!std::isfinite(request.origin->x) || !std::isfinite(request.origin->y)))
    return fail(error, kCompTableBadOrigin,
                "the origin must be finite, not " + point_text(*request.origin));
  plan.latticeOrigin = request.origin.value_or(plan.areaLow);
  const bool default_counts = !request.countX && !request.countY;

  // Without an origin, the multiples of the step: those inside the box
  // (outside mode error, searched for the largest rectangle below) or
  // those covering it. Where the box lies too many steps from 0 for the
  // multiples to be told apart, the lattice starts at the box's low corner.
  long long nx = 0, ny = 0;
  bool round = false;
  if (!request.origin) {
    SPosition2D digits, divisor;
    decimal_step(plan.step.x, digits.x, divisor.x);
    decimal_step(plan.step.y, digits.y, divisor.y);
    long long i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    const bool fits_x = round_axis(plan.areaLow.x, plan.areaHigh.x, plan.edgeTolerance.x, digits.x,
                                   divisor.x, plan.step.x, !checked, i0, i1);
    const bool fits_y = round_axis(plan.areaLow.y, plan.areaHigh.y, plan.edgeTolerance.y, digits.y,
                                   divisor.y, plan.step.y, !checked, j0, j1);
    const auto too_many = [&](const char* name, double step) {
      return fail(error, kCompTableTooManyNodes,
                  "a step of " + number_text(step) + " along " + name + " gives more than " +
                      std::to_string(kCompTableMaxCount) + " nodes; give a larger --step");
    };
    if (fits_x && fits_y) {
      if (i1 - i0 >= kCompTableMaxCount) return too_many("x", plan.step.x);
      if (j1 - j0 >= kCompTableMaxCount) return too_many("y", plan.step.y);
      round = true;
      plan.latticeOrigin = {0.0, 0.0};
      plan.stepDigits = digits;
      plan.stepDivisor = divisor;
      plan.firstColumn = i0;
      plan.firstRow = j0;
      nx = i1 - i0 + 1;
      ny = j1 - j0 + 1;
    } else if (checked && (std::abs(plan.areaLow.x / plan.step.x) < 0x1p52 &&
                           std::abs(plan.areaHigh.x / plan.step.x) < 0x1p52 &&
                           std::abs(plan.areaLow.y / plan.step.y) < 0x1p52 &&
                           std::abs(plan.areaHigh.y / plan.step.y) < 0x1p52)) {
      return fail(error, kCompTableNoArea,
                  "no multiple of the step " + point_text(plan.step) +
                      " lies in the calibrated area along " + (fits_x ? "y" : "x") +
                      "; give a smaller step, or an origin and counts");
    }
  }
  // Otherwise the lattice from its origin to the box's far edges, or as
  // requested.
  const std::optional<long long> none;
  if (!round &&
      (!plan_axis({"x", plan.areaLow.x, plan.areaHigh.x, plan.step.x, plan.latticeOrigin.x,
                   plan.edgeTolerance.x, request.origin ? request.countX : none, checked},
                  nx, error) ||
       !plan_axis({"y", plan.areaLow.y, plan.areaHigh.y, plan.step.y, plan.latticeOrigin.y,
                   plan.edgeTolerance.y, request.origin ? request.countY : none, checked},
                  ny, error)))
    return 0;
  if (nx > kCompTableMaxNodes / ny)
    return fail(error, kCompTableTooManyNodes,
                std::to_string(nx) + " x " + std::to_string(ny) + " nodes are above the limit of " +
                    std::to_string(kCompTableMaxNodes));

  Region region(calibrator, plan.direction);
  plan.countX = nx;
  plan.countY = ny;
  plan.areaChoice = request.origin      ? kCompTableAreaToEdge
                    : round && !checked ? kCompTableAreaCovering
                                        : kCompTableAreaLargest;
  if ((!request.origin && !(round && !checked)) || (checked && default_counts)) {
    const long long column0 = plan.firstColumn;
    const long long row0 = plan.firstRow;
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
    plan.firstColumn = column0 + r.i0;
    plan.firstRow = row0 + r.j0;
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
  if (!nodes_finite(plan, error)) return 0;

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
  SPosition2D zero;
  if (!zero_offset(region, rule, layout, zero))
    return fail(error, kCompTableBadZeroAt,
                "the zero point " + point_text(layout.zeroAt) + " lies in no calibrated cell");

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
            return fail(error, kCompTableNodeOutside,
                        where() + " lies in no calibrated cell" +
                            (layout.outside == kCompTableOutsideError
                                 ? ""
                                 : ", and the calibrated region has no nearest point to it"));
        }
        if (layout.hasZeroAt && !zeroed) offset = {offset.x - zero.x, offset.y - zero.y};
        offsets[k] = {no_negative_zero(offset.x * layout.scale),
                      no_negative_zero(offset.y * layout.scale)};
        if (!finite(offset))
          return fail(error, kCompTableNotFinite,
                      "the correction at " + where() + " is not finite");
        if (!finite(offsets[k]))
          return fail(error, kCompTableScaleOverflow,
                      "the scale " + number_text(layout.scale) + " takes the offset " +
                          point_text(offset) + " at " + where() + " to " + point_text(offsets[k]) +
                          ", which is not finite");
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

int CheckCompTableOffsets(CMotorCalibrator& calibrator, const SCompTableLayout& layout,
                          SCompTableError& error) {
  error = {};
  // Every offset is corrected - p, for a node p or (clamp) a point of the
  // region's edge, less the zero point's offset. A record's transform,
  // whose denominator keeps one sign over a box, maps the box into the hull
  // of its corners' images; so the corners of each record's region (for
  // extrapolate, of the box around the region and the table) bound the
  // corrections, and the table's corners and the regions bound the points.
  const SPosition2D low = layout.origin;
  const SPosition2D high = layout.Last();
  const bool extrapolate = layout.outside == kCompTableOutsideExtrapolate;
  double points = std::max({std::abs(low.x), std::abs(low.y), std::abs(high.x), std::abs(high.y)});
  double images = 0.0;
  bool bounded = true;
  for (const SCalibrateResult& r : records_of(calibrator, layout.direction)) {
    if (r.region.size() != 4 || !bounded) continue;
    std::array<SPosition2D, 4> corners = {r.region[0], r.region[1], r.region[2], r.region[3]};
    if (extrapolate) {
      const SPosition2D a{std::min(r.startPos.x, low.x), std::min(r.startPos.y, low.y)};
      const SPosition2D b{std::max(r.endPos.x, high.x), std::max(r.endPos.y, high.y)};
      corners = {a, SPosition2D{b.x, a.y}, SPosition2D{a.x, b.y}, b};
    }
    int sign = 0;
    for (const SPosition2D& c : corners) {
      const double* m = r.coefficient;
      const double w = (m[6] * c.x + m[7] * c.y) + m[8];
      const int s = w > 0 ? 1 : w < 0 ? -1 : 0;
      const SPosition2D t = apply(r, c);
      if (s == 0 || (sign != 0 && s != sign) || !finite(t) || !finite(c)) {
        bounded = false;
        break;
      }
      sign = s;
      points = std::max({points, std::abs(c.x), std::abs(c.y)});
      images = std::max({images, std::abs(t.x), std::abs(t.y)});
    }
  }
  // |offset - zero| <= 2 (images + points), scaled by |scale|, with room.
  const double largest = 2 * (images + points) * std::abs(layout.scale);
  if (bounded && largest < std::numeric_limits<double>::max() / 4) return 1;
  return ComputeCompTable(
      calibrator, layout, [](const SCompTableBlock&) { return true; }, error);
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

namespace {

// Sample points per table cell and axis: a table cell is compared at the
// (kVerifyDivisions + 1)^2 points of its own lattice, edges shared with its
// neighbours.
constexpr int kVerifyDivisions = 8;

}  // namespace

struct CCompTableVerifier::Impl {
  Impl(CMotorCalibrator& c, const SCompTableLayout& l, int d, int a)
      : calibrator(c),
        layout(l),
        decimals(d),
        axes((a & (kCompTableAxisX | kCompTableAxisY)) != 0 ? a
                                                            : kCompTableAxisX | kCompTableAxisY),
        region(c, l.direction),
        rule(c, l.direction, l.outside),
        edges(region_edges(region.records())) {
    zero_offset(region, rule, layout, zero);  // a table without one is not computed
    // Edges by their lowest y, for the sweep over the rows of table cells.
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
      return std::min(a.a.y, a.b.y) < std::min(b.a.y, b.b.y);
    });
  }

  CMotorCalibrator& calibrator;
  SCompTableLayout layout;
  int decimals;
  int axes;
  Region region;
  OutsideRule rule;
  std::vector<Edge> edges;  // of the calibration's cells, by lowest y
  std::size_t next_edge = 0;
  std::vector<std::size_t> active;  // edges that may reach the current row of table cells
  SPosition2D zero;
  bool edge_done = false;
  // Per node of the row below and of the row being filled: its position
  // and the offset the table holds there as a reader sees it (grid units,
  // the zero point's offset still taken off).
  std::vector<SPosition2D> previous_nodes, current_nodes;
  std::vector<SPosition2D> previous_values, current_values;
  // Sample points waiting for one batch correction, with what the table
  // interpolates there.
  std::vector<SPosition2D> points, interpolated, corrected;
  std::vector<int> records;
  std::unique_ptr<bool[]> found = std::make_unique<bool[]>(kCompTableBlockNodes);
  SCompTableVerifyResult result;

  void add(const SCompTableBlock& block) {
    if (block.column == 0) {
      current_nodes.clear();
      current_values.clear();
    }
    for (std::size_t k = 0; k < block.gridNodes.size(); ++k) {
      current_nodes.push_back(block.gridNodes[k]);
      current_values.push_back(
          {CompTableWrittenOffset(block.offsets[k].x, decimals) / layout.scale,
           CompTableWrittenOffset(block.offsets[k].y, decimals) / layout.scale});
    }
    if (static_cast<long long>(current_nodes.size()) == layout.countX) {
      if (block.row == 0 && layout.countY == 1) {
        previous_nodes = current_nodes;
        previous_values = current_values;
        check_band(true);
      } else if (block.row > 0) {
        check_band(block.row == 1);
      }
      std::swap(previous_nodes, current_nodes);
      std::swap(previous_values, current_values);
    }
  }

  // Bilinear interpolation of the table's values over table cell i of the
  // current band, at (u, v) of it.
  SPosition2D interpolate(std::size_t i, double u, double v) const {
    const std::size_t i1 = std::min(i + 1, previous_values.size() - 1);
    const SPosition2D& a = previous_values[i];
    const SPosition2D& b = previous_values[i1];
    const SPosition2D& c = current_values[i];
    const SPosition2D& d = current_values[i1];
    const double wa = (1 - u) * (1 - v), wb = u * (1 - v), wc = (1 - u) * v, wd = u * v;
    return {((wa * a.x + wb * b.x) + wc * c.x) + wd * d.x,
            ((wa * a.y + wb * b.y) + wc * c.y) + wd * d.y};
  }

  // x at u of table cell i (its right node's own x at u = 1).
  double x_at(std::size_t i, double u) const {
    const std::size_t i1 = std::min(i + 1, current_nodes.size() - 1);
    if (u == 1.0) return current_nodes[i1].x;
    return current_nodes[i].x + u * (current_nodes[i1].x - current_nodes[i].x);
  }

  void sample(const SPosition2D& p, const SPosition2D& value) {
    points.push_back(p);
    interpolated.push_back(value);
    if (points.size() >= kCompTableBlockNodes) check_points();
  }

  // The band of table cells between the previous row of nodes and the
  // current one (the same row for a table of one row): its lattice of
  // sample points, the bottom edge only for the first band, and the points
  // where the calibration's cell edges cross the band's sample lines.
  void check_band(bool first) {
    const std::size_t n = current_nodes.size();
    const double y0 = previous_nodes[0].y;
    const double y1 = current_nodes[0].y;
    const bool flat = layout.countY == 1;
    const int divisions_x = n > 1 ? kVerifyDivisions : 0;
    for (int l = first ? 0 : 1; l <= (flat ? 0 : kVerifyDivisions); ++l) {
      const double v = static_cast<double>(l) / kVerifyDivisions;
      const double y = l == kVerifyDivisions ? y1 : y0 + v * (y1 - y0);
      for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        for (int k = 0; k <= (last ? 0 : divisions_x - 1); ++k) {
          const double u = static_cast<double>(k) / kVerifyDivisions;
          sample({x_at(i, u), y}, interpolate(i, u, v));
        }
      }
    }
    check_points();
    check_crossings(first, y0, y1);
  }

  // Table cell i holding x (nodes in increasing x, at least two), and
  // where in it.
  std::size_t cell_of(double x, double& u) const {
    const auto at =
        std::upper_bound(current_nodes.begin(), current_nodes.end(), x,
                         [](double value, const SPosition2D& node) { return value < node.x; });
    std::size_t i =
        at == current_nodes.begin() ? 0 : static_cast<std::size_t>(at - current_nodes.begin()) - 1;
    i = std::min(i, current_nodes.size() - 2);
    u = std::clamp((x - current_nodes[i].x) / (current_nodes[i + 1].x - current_nodes[i].x), 0.0,
                   1.0);
    return i;
  }

  // Where the correction kinks, the table errs most: each of the
  // calibration's cell edges in the band is followed along the band's
  // sample lines, at its crossings with the columns (x of the sample
  // lattice) and the rows (y of it), and at its ends, against the
  // transforms of the cells on both its sides, as the correction
  // approaches the edge from either side.
  void check_crossings(bool first, double y0, double y1) {
    const std::size_t n = current_nodes.size();
    const bool flat = layout.countY == 1;
    const double ylo = std::min(y0, y1);
    const double yhi = std::max(y0, y1);
    const double xlo = current_nodes.front().x;
    const double xhi = current_nodes.back().x;
    while (next_edge < edges.size() && std::min(edges[next_edge].a.y, edges[next_edge].b.y) <= yhi)
      active.push_back(next_edge++);
    std::erase_if(active,
                  [&](std::size_t e) { return std::max(edges[e].a.y, edges[e].b.y) < ylo; });
    const auto v_of = [&](double y) {
      return flat ? 0.0 : std::clamp((y - y0) / (y1 - y0), 0.0, 1.0);
    };
    for (const std::size_t e : active) {
      const Edge& edge = edges[e];
      const double dx = edge.b.x - edge.a.x;
      const double dy = edge.b.y - edge.a.y;
      // Ends inside the band (a table of one row or column is a line, which
      // an end meets only by chance).
      if (n > 1 && !flat) {
        for (const SPosition2D& end : {edge.a, edge.b}) {
          if (end.y < ylo || end.y > yhi || end.x < xlo || end.x > xhi) continue;
          double u = 0;
          const std::size_t i = cell_of(end.x, u);
          crossing(edge, end, interpolate(i, u, v_of(end.y)));
        }
      }
      // The columns the edge spans, in the band's y range.
      if (dx != 0 && !flat) {
        const double lo = std::max(std::min(edge.a.x, edge.b.x), xlo);
        const double hi = std::min(std::max(edge.a.x, edge.b.x), xhi);
        const auto column = [&](double x, std::size_t i, double u) {
          if (x < lo || x > hi) return;
          const double y = edge.a.y + (x - edge.a.x) / dx * dy;
          if (y >= ylo && y <= yhi) crossing(edge, {x, y}, interpolate(i, u, v_of(y)));
        };
        if (n == 1) {
          column(xlo, 0, 0.0);
        } else if (lo <= hi) {
          double u = 0;
          for (std::size_t i = cell_of(lo, u); i + 1 < n && current_nodes[i].x <= hi; ++i)
            for (int k = 0; k <= kVerifyDivisions; ++k) {
              const double uk = static_cast<double>(k) / kVerifyDivisions;
              column(x_at(i, uk), i, uk);
            }
        }
      }
      // The rows of the band the edge spans (the band's first row only in
      // the first band, which alone holds it).
      if (dy != 0 && n > 1) {
        for (int l = first ? 0 : 1; l <= (flat ? 0 : kVerifyDivisions); ++l) {
          const double v = static_cast<double>(l) / kVerifyDivisions;
          const double y = l == 0 ? y0 : l == kVerifyDivisions ? y1 : y0 + v * (y1 - y0);
          if (y < std::min(edge.a.y, edge.b.y) || y > std::max(edge.a.y, edge.b.y)) continue;
          const double x = edge.a.x + (y - edge.a.y) / dy * dx;
          if (x < xlo || x > xhi) continue;
          double u = 0;
          const std::size_t i = cell_of(x, u);
          crossing(edge, {x, y}, interpolate(i, u, v));
        }
      }
    }
  }

  // A point q of an edge, where the table interpolates value: compared
  // with the transform of each cell on the edge's sides, and beyond the
  // region's boundary with 0 where the nodes outside it get 0 (the other
  // outside modes continue the boundary cell's correction). A transform
  // that is not finite there is not the correction of any point.
  void crossing(const Edge& edge, const SPosition2D& q, const SPosition2D& value) {
    const Records& recs = region.records();
    for (const int r : {edge.first, edge.second}) {
      if (r < 0) continue;
      const SPosition2D t = apply(recs[static_cast<std::size_t>(r)], q);
      if (finite(t)) compare(q, value, {(t.x - q.x) - zero.x, (t.y - q.y) - zero.y});
    }
    if (edge.second < 0 && layout.outside == kCompTableOutsideZero && !on_border(edge))
      compare(q, value, {0.0, 0.0});
  }

  // Whether the edge runs along the border of the table's area, beyond
  // which the table holds no point.
  bool on_border(const Edge& edge) const {
    const SPosition2D low = layout.origin;
    const SPosition2D high = layout.Last();
    return (edge.a.x == edge.b.x && (edge.a.x <= low.x || edge.a.x >= high.x)) ||
           (edge.a.y == edge.b.y && (edge.a.y <= low.y || edge.a.y >= high.y));
  }

  // Between two offsets, in the components the table holds.
  double distance(const SPosition2D& a, const SPosition2D& b) const {
    const double dx = (axes & kCompTableAxisX) != 0 ? a.x - b.x : 0.0;
    const double dy = (axes & kCompTableAxisY) != 0 ? a.y - b.y : 0.0;
    return std::hypot(dx, dy);
  }

  void compare(const SPosition2D& p, const SPosition2D& value, const SPosition2D& offset) {
    const double d = distance(value, offset);
    if (!std::isfinite(d)) {
      ++result.outside;
      return;
    }
    if (result.points++ == 0 || d > result.interpolation) {
      result.interpolation = d;
      result.interpolationAt = p;
    }
  }

  // The correction at the waiting points, as the table's nodes get it: the
  // batch correction inside the region, the outside rule beyond.
  void check_points() {
    const std::size_t n = points.size();
    if (n == 0) return;
    records.resize(n);
    corrected = points;
    region.find(points, records);
    const std::span<SPosition2D> batch(corrected.data(), n);
    const std::span<bool> flags(found.get(), n);
    if (layout.direction == kCompTableForward)
      calibrator.FCalibratePositions(batch, flags);
    else
      calibrator.BCalibratePositions(batch, flags);
    for (std::size_t k = 0; k < n; ++k) {
      const SPosition2D& p = points[k];
      SPosition2D offset;
      bool zeroed = false;
      if (records[k] >= 0 && flags[k]) {
        offset = {corrected[k].x - p.x, corrected[k].y - p.y};
      } else if (!rule.outside_offset(p, offset, zeroed)) {
        ++result.outside;
        continue;
      }
      if (!zeroed) offset = {offset.x - zero.x, offset.y - zero.y};
      compare(p, interpolated[k], offset);
    }
    points.clear();
    interpolated.clear();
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
    for (const Edge& e : edges) {
      if (e.second < 0) continue;
      for (int s = 1; s < kSamples; ++s) {
        const double t = static_cast<double>(s) / kSamples;
        const SPosition2D q{e.a.x + t * (e.b.x - e.a.x), e.a.y + t * (e.b.y - e.a.y)};
        if (q.x < low.x || q.x > high.x || q.y < low.y || q.y > high.y) continue;
        const SPosition2D a = apply(recs[static_cast<std::size_t>(e.first)], q);
        const SPosition2D b = apply(recs[static_cast<std::size_t>(e.second)], q);
        const double d = distance(a, b);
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
                                       int decimals, int axes)
    : impl_(std::make_unique<Impl>(calibrator, layout, decimals, axes)) {}

CCompTableVerifier::~CCompTableVerifier() = default;

void CCompTableVerifier::Add(const SCompTableBlock& block) { impl_->add(block); }

const SCompTableVerifyResult& CCompTableVerifier::Result() {
  if (!impl_->edge_done) impl_->edge_step();
  return impl_->result;
}
