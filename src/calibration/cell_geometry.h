// Exact plane geometry of a cell: the turn of three points, strict convexity
// of a cell's four corners, and whether its closed quadrilateral holds a point.
#pragma once

#include <cmath>
#include <vector>

#include "motorcal/records.h"

namespace motorcal::detail {

/// Sign of the turn a -> b -> c, computed exactly: 1 counter-clockwise (for
/// y up), -1 clockwise, 0 when the three points are collinear or a
/// coordinate is not finite. Exact for all finite input.
int orientation_exact(double ax, double ay, double bx, double by, double cx, double cy);

/// Error bound of a plain turn determinant l - r, where l and r are products
/// of rounded coordinate differences: relative to |l| + |r|, plus an absolute
/// term for products that underflow. A determinant beyond it has the exact
/// turn's sign; NaN or infinite inputs give a bound nothing exceeds.
inline double turn_error_bound(double l, double r) {
  constexpr double kEps = 0x1p-53;
  constexpr double kRelative = (3.0 + 16.0 * kEps) * kEps;
  return kRelative * (std::fabs(l) + std::fabs(r)) + 0x1p-1000;
}

/// orientation_exact with a floating-point filter in front: the plain
/// determinant decides whenever its error bound allows, which is all but
/// the nearly collinear cases.
inline int orientation(double ax, double ay, double bx, double by, double cx, double cy) {
  const double left = (bx - ax) * (cy - ay);
  const double right = (by - ay) * (cx - ax);
  const double det = left - right;
  const double bound = turn_error_bound(left, right);
  if (det > bound) return 1;
  if (-det > bound) return -1;
  return orientation_exact(ax, ay, bx, by, cx, cy);
}

/// The turning direction of a cell (corners in cell order, walked
/// 0 -> 1 -> 3 -> 2) when the plain determinants prove it: 1 or -1 when all
/// four turns are shown the same way, 0 when they are not (not convex,
/// nearly straight at a corner, or not finite, which makes a bound infinite
/// or NaN). The turn at a corner has the sign of the cross product of the
/// edges into and out of it: orientation()'s determinant with that corner as
/// pivot, under the same error bound, so a non-zero answer is exact.
inline int filtered_convex_turn(const SPosition2D corners[4]) {
  const double x[4] = {corners[0].x, corners[1].x, corners[3].x, corners[2].x};
  const double y[4] = {corners[0].y, corners[1].y, corners[3].y, corners[2].y};
  double ex[4], ey[4];
  for (int k = 0; k < 4; ++k) {
    ex[k] = x[(k + 1) & 3] - x[k];
    ey[k] = y[(k + 1) & 3] - y[k];
  }
  bool left = true, right = true;
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const double l = ex[k] * ey[n];
    const double r = ey[k] * ex[n];
    const double det = l - r;
    const double bound = turn_error_bound(l, r);
    left &= det > bound;
    right &= -det > bound;
  }
  return left ? 1 : right ? -1 : 0;
}

/// A cell's region ready for point tests: its corners in the order they are
/// walked around, elements 0 -> 1 -> 3 -> 2, turned counter-clockwise. One
/// cache line.
struct alignas(64) Quad {
  double x[4];
  double y[4];
};

/// Turning direction of the quadrilateral through a cell's corners given in
/// cell order ((i, j), (i, j+1), (i+1, j), (i+1, j+1)) and walked
/// 0 -> 1 -> 3 -> 2: 1 or -1 when the corners are finite and strictly convex
/// (every turn the same way, none straight), 0 otherwise.
int convex_turn(const SPosition2D corners[4]);

inline bool strictly_convex(const SPosition2D corners[4]) {
  return filtered_convex_turn(corners) != 0 || convex_turn(corners) != 0;
}

/// Fills q from a cell's corners in cell order; false (q unspecified) when
/// they are not a strictly convex quadrilateral.
bool make_quad(const SPosition2D corners[4], Quad& q);

/// True when the closed quadrilateral q holds (x, y): edges and corners
/// included, exactly. False for a coordinate that is not finite.
inline bool quad_contains(const Quad& q, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  // Counter-clockwise: the point is held when no edge has it on its right.
  // The four filtered turns are computed without branches; only a turn the
  // filter cannot decide takes the exact path.
  bool right = false, left = true;
  double det[4], bound[4];
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const double l = (q.x[n] - q.x[k]) * (y - q.y[k]);
    const double r = (q.y[n] - q.y[k]) * (x - q.x[k]);
    det[k] = l - r;
    bound[k] = turn_error_bound(l, r);
    right |= -det[k] > bound[k];
    left &= det[k] > bound[k];
  }
  if (right) return false;
  if (left) return true;
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    if (!(det[k] > bound[k]) && orientation_exact(q.x[k], q.y[k], q.x[n], q.y[n], x, y) < 0)
      return false;
  }
  return true;
}

/// True when the plain filtered turns already show (x, y) strictly inside
/// q; false when it is outside, on an edge, too close to one to tell, or
/// not finite. Never true for a point the exact test puts on an edge.
inline bool quad_strictly_holds(const Quad& q, double x, double y) {
  bool left = true;
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const double l = (q.x[n] - q.x[k]) * (y - q.y[k]);
    const double r = (q.y[n] - q.y[k]) * (x - q.x[k]);
    left &= l - r > turn_error_bound(l, r);
  }
  return left;
}

/// True when the interiors of the two quads are disjoint (they may share
/// edges or corners), decided exactly; false may also mean "not shown".
bool interiors_disjoint(const Quad& a, const Quad& b);

/// The rule on the corners as a record stores them (cell order): a finite,
/// strictly convex quadrilateral that holds (x, y). Regions of any other
/// size hold nothing.
bool region_contains(const std::vector<SPosition2D>& region, double x, double y);

}  // namespace motorcal::detail
