// Plain records exchanged between the library and its host.
#pragma once

#include <vector>

#include "motorcal/export.h"

/// A point in the plane. In a grid, `x` is the column coordinate and `y` the
/// row coordinate. The library attaches no unit: coordinates are in whatever
/// unit the host uses for the grid in question.
struct MOTORCAL_EXPORT SPosition2D {
  double x = 0.0;
  double y = 0.0;
};

/// One grid cell's projective transform in one direction.
///
/// A point (x, y) maps to (x', y') by
///   w  = (c6*x + c7*y) + c8
///   x' = ((c0*x + c1*y) + c2) / w
///   y' = ((c3*x + c4*y) + c5) / w
/// with ck = coefficient[k] (row-major 3 x 3 matrix). A default record holds
/// the identity matrix, an empty region and the box (0, 0)-(0, 0); a cell
/// whose transform could not be computed stays so.
struct MOTORCAL_EXPORT SCalibrateResult {
  alignas(64) double coefficient[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  /// The cell's corners in the frame the matrix maps from, in grid order:
  /// (i, j), (i, j+1), (i+1, j), (i+1, j+1) -- row by row, not around.
  std::vector<SPosition2D> region;
  SPosition2D startPos;  ///< smallest x and smallest y of the region (closed box)
  SPosition2D endPos;    ///< largest x and largest y of the region (closed box)
};
