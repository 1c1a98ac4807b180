// The calibrated region of a calibrator's records and the rules that give
// points outside it an offset: shared by the compensation tables and the
// outside correction, so that a point past the plate gets what a table node
// there gets.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "calibration/cell_geometry.h"
#include "motorcal/compensation_table.h"
#include "motorcal/motor_calibrator.h"

namespace motorcal::detail {

using Records = std::vector<SCalibrateResult>;

// The record's matrix applied to p, in the library's order of operations.
inline SPosition2D apply(const SCalibrateResult& r, const SPosition2D& p) {
  const double* c = r.coefficient;
  const double w = (c[6] * p.x + c[7] * p.y) + c[8];
  return {((c[0] * p.x + c[1] * p.y) + c[2]) / w, ((c[3] * p.x + c[4] * p.y) + c[5]) / w};
}

inline const Records& records_of(CMotorCalibrator& calibrator, int direction) {
  return direction == kCompTableForward ? *calibrator.GetForwardResult()
                                        : *calibrator.GetBackwardResult();
}

// Membership of the calibrated region: the record the library would correct
// a point with, when its region holds the point. Of the records whose box
// holds a point, the library takes one whose region holds it when there is
// one, so this is "some region holds it".
class Region {
 public:
  Region(CMotorCalibrator& calibrator, int direction)
      : calibrator_(calibrator),
        records_(records_of(calibrator, direction)),
        forward_(direction == kCompTableForward) {}

  const Records& records() const { return records_; }

  // Per point: its record when the region holds it, -1 otherwise.
  void find(std::span<const SPosition2D> points, std::span<int> records) {
    if (forward_)
      calibrator_.FFindRecords(points, records);
    else
      calibrator_.BFindRecords(points, records);
    for (std::size_t k = 0; k < points.size(); ++k) {
      const int r = records[k];
      if (r >= 0 &&
          !region_contains(records_[static_cast<std::size_t>(r)].region, points[k].x, points[k].y))
        records[k] = -1;
    }
  }

  // Whether the region holds every point.
  bool all_inside(std::span<const SPosition2D> points) {
    scratch_.resize(points.size());
    find(points, scratch_);
    return std::all_of(scratch_.begin(), scratch_.end(), [](int r) { return r >= 0; });
  }

  bool inside(const SPosition2D& p) { return all_inside({&p, 1}); }

 private:
  CMotorCalibrator& calibrator_;
  const Records& records_;
  bool forward_;
  std::vector<int> scratch_;
};

// Edges of the records' regions, walked 0 -> 1 -> 3 -> 2 -> 0, keyed by
// their end points in a fixed order, so that the two cells sharing an edge
// find each other.
struct Edge {
  SPosition2D a, b;
  int first = -1;   // record
  int second = -1;  // the record on the other side, if any
};

inline std::vector<Edge> region_edges(const Records& records) {
  std::map<std::array<double, 4>, std::size_t> seen;
  std::vector<Edge> edges;
  constexpr int kWalk[5] = {0, 1, 3, 2, 0};
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& region = records[r].region;
    if (region.size() != 4) continue;
    for (int k = 0; k < 4; ++k) {
      SPosition2D a = region[static_cast<std::size_t>(kWalk[k])];
      SPosition2D b = region[static_cast<std::size_t>(kWalk[k + 1])];
      if (b.x < a.x || (b.x == a.x && b.y < a.y)) std::swap(a, b);
      const std::array<double, 4> key = {a.x, a.y, b.x, b.y};
      const auto [at, added] = seen.emplace(key, edges.size());
      if (added)
        edges.push_back({a, b, static_cast<int>(r), -1});
      else if (edges[at->second].second < 0)
        edges[at->second].second = static_cast<int>(r);
    }
  }
  return edges;
}

// The point of segment a-b nearest to p; along an axis-parallel segment the
// other coordinate is p's own, clamped, so that a rectilinear grid clamps x
// and y exactly.
inline SPosition2D nearest_on_segment(const SPosition2D& a, const SPosition2D& b,
                                      const SPosition2D& p) {
  if (a.x == b.x) return {a.x, std::clamp(p.y, std::min(a.y, b.y), std::max(a.y, b.y))};
  if (a.y == b.y) return {std::clamp(p.x, std::min(a.x, b.x), std::max(a.x, b.x)), a.y};
  const double ex = b.x - a.x;
  const double ey = b.y - a.y;
  const double t =
      std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
  if (t == 0.0) return a;
  if (t == 1.0) return b;
  return {a.x + t * ex, a.y + t * ey};
}

// The region's boundary: the edges no two cells share.
class Boundary {
 public:
  explicit Boundary(const Records& records) {
    for (const Edge& e : region_edges(records))
      if (e.second < 0) edges_.push_back(e);
  }

  // The nearest point of the boundary to p and the record it belongs to;
  // false when there is no boundary.
  bool nearest(const SPosition2D& p, SPosition2D& q, int& record) const {
    // Distances past the range of doubles (a node near 1e308 on the far
    // side) are compared at 2^-600 of their size, after all finite ones.
    constexpr double kShrink = 0x1p-600;
    bool found = false, best_far = true;
    double best = std::numeric_limits<double>::infinity();
    for (const Edge& e : edges_) {
      const SPosition2D c = nearest_on_segment(e.a, e.b, p);
      double d = std::hypot(c.x - p.x, c.y - p.y);
      const bool far = !(d < std::numeric_limits<double>::infinity());
      if (far) d = std::hypot(c.x * kShrink - p.x * kShrink, c.y * kShrink - p.y * kShrink);
      if (!std::isfinite(d) || !std::isfinite(c.x) || !std::isfinite(c.y)) continue;
      if (!found || (best_far && !far) || (best_far == far && d < best)) {
        found = true;
        best_far = far;
        best = d;
        q = c;
        record = e.first;
      }
    }
    return found;
  }

 private:
  std::vector<Edge> edges_;
};

// The offset (corrected - p) that a table gives p under an outside mode
// (kCompTableOutside*), in grid units, before the zero point and the scale;
// what motorcal table writes at a node and correct --outside adds to a
// point. outside_offset is for a point outside the region: false under
// outside mode error, or when there is no region. zeroed: the point gets 0
// whatever the zero point. Reads the calibrator only, so that threads may
// share one rule.
struct OutsideRule {
  CMotorCalibrator& calibrator;
  const Records& records;
  int direction;
  int outside;
  std::unique_ptr<Boundary> boundary;

  OutsideRule(CMotorCalibrator& c, int direction_, int outside_)
      : calibrator(c),
        records(records_of(c, direction_)),
        direction(direction_),
        outside(outside_) {
    if (outside == kCompTableOutsideClamp || outside == kCompTableOutsideExtrapolate)
      boundary = std::make_unique<Boundary>(records);
  }

  SPosition2D correct(const SPosition2D& p, int record) const {
    SPosition2D c = p;
    const int found = direction == kCompTableForward ? calibrator.FCalibratePosition(c.x, c.y)
                                                     : calibrator.BCalibratePosition(c.x, c.y);
    if (found == 0 && record >= 0) c = apply(records[static_cast<std::size_t>(record)], p);
    return c;
  }

  // For a point outside the region.
  bool outside_offset(const SPosition2D& p, SPosition2D& offset, bool& zeroed) const {
    zeroed = false;
    SPosition2D q;
    int record = -1;
    switch (outside) {
      case kCompTableOutsideZero:
        offset = {0.0, 0.0};
        zeroed = true;
        return true;
      case kCompTableOutsideClamp:
        if (!boundary->nearest(p, q, record)) return false;
        {
          const SPosition2D c = correct(q, record);
          offset = {c.x - q.x, c.y - q.y};
        }
        return true;
      case kCompTableOutsideExtrapolate:
        if (!boundary->nearest(p, q, record)) return false;
        {
          const SPosition2D c = apply(records[static_cast<std::size_t>(record)], p);
          offset = {c.x - p.x, c.y - p.y};
        }
        return true;
      default:
        return false;
    }
  }
};

}  // namespace motorcal::detail
