/*
 * Fits a rigid motion of the design onto the averaged marks, finds the mark farthest from its
 * moved design point, and formats the verdict as JSON. check_tolerance builds its node masks
 * first, then averages the runs, solves the motion from the used nodes and measures distances at
 * the measured ones, so each pass relies on the one before. tolerance_json turns that result into
 * text, and with_json_member splices a ready-made value into a larger object.
 */
#include "tolerance.h"

#include "number_io.h"

#include <cmath>
#include <limits>

namespace motorcal::tool {

ToleranceCheck check_tolerance(const std::vector<SPosition2D>& design,
                               const std::vector<std::vector<SPosition2D>>& runs,
                               const SGridFitResult& fit, double limit) {
  ToleranceCheck check;
  check.limit = limit;
  check.largest = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = design.size();
  // measured: the node holds a mark; used: it also takes part in the fit of
  // the motion (not flagged).
  std::vector<unsigned char> measured(n, 0);
  // Nodes past the end of fit.missing stay 0 and so count as not measured.
  for (std::size_t k = 0; k < n && k < fit.missing.size(); ++k) measured[k] = fit.missing[k] == 0;
  std::vector<unsigned char> used = measured;
  for (const SGridMark& mark : fit.flagged) {
    const auto k = static_cast<std::size_t>(mark.row) * static_cast<std::size_t>(fit.columns) +
                   static_cast<std::size_t>(mark.column);
    if (k < n) used[k] = 0;
  }
  // The marks as measured: the mean of the runs holding each node, less the
  // readings the fit set aside (placeholders) or left out (flagged ones).
  std::vector<unsigned char> skip(runs.size() * n, 0);
  for (const auto* readings : {&fit.placeholders, &fit.flaggedReadings})
    for (const SGridReading& r : *readings) {
      const auto k = static_cast<std::size_t>(r.row) * static_cast<std::size_t>(fit.columns) +
                     static_cast<std::size_t>(r.column);
      const auto run = static_cast<std::size_t>(r.run);
      if (run < runs.size() && k < n) skip[run * n + k] = 1;
    }
  std::vector<SPosition2D> marks(n);
  for (std::size_t k = 0; k < n; ++k) {
    double sx = 0.0, sy = 0.0;
    int count = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::vector<SPosition2D>& run = runs[r];
      // The size test must come before run[k] is read, since a run may be shorter than the design.
      if (skip[r * n + k] || k >= run.size() || !std::isfinite(run[k].x) ||
          !std::isfinite(run[k].y))
        continue;
      sx += run[k].x;
      sy += run[k].y;
      ++count;
    }
    // Clearing both masks keeps a NaN or an unset mark out of the sums below, whatever fit.missing
    // says of the node.
    if (count == 0 || !std::isfinite(design[k].x) || !std::isfinite(design[k].y))
      used[k] = measured[k] = 0;
    if (count > 0) marks[k] = {sx / count, sy / count};
  }
  // Centroids, then the rotation that best turns the centred design onto
  // the centred marks: atan2 of the summed cross and dot products.
  double dx = 0.0, dy = 0.0, mx = 0.0, my = 0.0;
  long long count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (used[k] == 0) continue;
    dx += design[k].x;
    dy += design[k].y;
    mx += marks[k].x;
    my += marks[k].y;
    ++count;
  }
  // With no node to fit, largest stays NaN, row and column stay -1 and pass stays false.
  if (count == 0) return check;
  const auto c = static_cast<double>(count);
  const SPosition2D design_centre{dx / c, dy / c};
  const SPosition2D mark_centre{mx / c, my / c};
  double cross = 0.0, dot = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (used[k] == 0) continue;
    const double ax = design[k].x - design_centre.x, ay = design[k].y - design_centre.y;
    const double bx = marks[k].x - mark_centre.x, by = marks[k].y - mark_centre.y;
    cross += ax * by - ay * bx;
    dot += ax * bx + ay * by;
  }
  // A centred design point (1, 0) with its mark at (0, 1) gives cross 1 and dot 0, a quarter turn
  // anticlockwise. A single used node gives 0 for both, hence angle 0 and a pure shift.
  const double angle = std::atan2(cross, dot);
  const double cs = std::cos(angle), sn = std::sin(angle);
  check.rotationUrad = angle * 1e6;
  check.offset = {mark_centre.x - (cs * design_centre.x - sn * design_centre.y),
                  mark_centre.y - (sn * design_centre.x + cs * design_centre.y)};
  // Starts below any distance, so even an exact match at 0 records its node.
  double largest = -1.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (measured[k] == 0) continue;
    const double ax = design[k].x - design_centre.x, ay = design[k].y - design_centre.y;
    const double ex = (marks[k].x - mark_centre.x) - (cs * ax - sn * ay);
    const double ey = (marks[k].y - mark_centre.y) - (sn * ax + cs * ay);
    const double d = std::hypot(ex, ey);
    if (d > largest) {
      largest = d;
      // Undoes the row-major numbering: with 5 columns, node 13 is row 2, column 3.
      check.row = static_cast<int>(k / static_cast<std::size_t>(fit.columns));
      check.column = static_cast<int>(k % static_cast<std::size_t>(fit.columns));
    }
  }
  check.largest = largest;
  // A distance equal to the limit passes.
  check.pass = largest <= limit;
  return check;
}

std::string tolerance_json(const ToleranceCheck& check) {
  std::string out = "{\"limit\": ";
  append_json_number(out, check.limit);
  out += ", \"largest\": ";
  append_json_number(out, check.largest);
  out += ", \"at\": ";
  if (check.row < 0)
    out += "null";
  else
    out += "[" + std::to_string(check.row) + ", " + std::to_string(check.column) + "]";
  out += check.pass ? ", \"pass\": true}" : ", \"pass\": false}";
  return out;
}

std::string with_json_member(std::string object, std::string_view key, std::string_view value) {
  // Matches only a brace at the start of a line, so indented nested objects are passed over;
  // without one, as in "{}", the object comes back unchanged.
  const std::size_t close = object.rfind("\n}");
  if (close == std::string::npos) return object;
  std::string member = ",\n  \"";
  member.append(key);
  member += "\": ";
  // Key and value go in verbatim, so the caller supplies an escaped key and valid JSON.
  member.append(value);
  object.insert(close, member);
  return object;
}

}  // namespace motorcal::tool
