// Whether a plate's marks meet a tolerance: the marks as measured against
// the design moved by the plate's mounting alone (offset and rotation, no
// scale), shared by motorcal report --tolerance and the Python module.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <string_view>
#include <vector>

namespace motorcal::tool {

struct ToleranceCheck {
  double limit = 0.0;    // T, grid units
  double largest = 0.0;  // D: the largest distance, grid units (NaN: no mark compared)
  int row = -1;          // the mark where it occurs
  int column = -1;
  bool pass = false;   // D <= T
  SPosition2D offset;  // the mounting: design point d goes to R d + offset
  double rotationUrad = 0.0;
};

/// The marks (per node the mean of the runs that hold it, rows x columns
/// row-major like design; the readings fit set aside as placeholders or
/// flagged by run left out) against R d + t, the least-squares rigid motion
/// (rotation R and offset t, no scale) of the design onto the marks that
/// fit used (its flagged marks left out, so that a wild mark does not tilt
/// it). D is the largest distance over every mark measured, flagged ones
/// included (a flagged mark may be the stage's own error; only a missing
/// mark cannot be judged); the lowest node number wins a tie. The motion
/// is solved about the centroids, so that plates far from the origin lose
/// no digits.
ToleranceCheck check_tolerance(const std::vector<SPosition2D>& design,
                               const std::vector<std::vector<SPosition2D>>& runs,
                               const SGridFitResult& fit, double limit);

/// {"limit": T, "largest": D, "at": [row, column], "pass": true|false},
/// numbers as the report's JSON writes them.
std::string tolerance_json(const ToleranceCheck& check);

/// object (a JSON object whose last line is "}") with the member
/// "key": value added last, on a line of its own.
std::string with_json_member(std::string object, std::string_view key, std::string_view value);

}  // namespace motorcal::tool
