// SVG picture of a measured grid and its deviations from design.
#pragma once

#include <motorcal/motorcal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace motorcal::tool {

struct PlotInput {
  std::vector<SPosition2D> design;  // row-major, rows * cols points
  std::vector<SPosition2D> motor;   // same order; the deviation is motor - design
  int rows = 0;
  int cols = 0;
  std::vector<int> failed_cells;  // cell numbers i * (cols - 1) + j
  double scale = 0.0;             // deviation magnification; 0: default_plot_scale
  /// default_plot_scale takes the largest deviation as at least this long
  /// (grid units), so that deviations below it, such as rounding, stay small.
  double scale_floor = 0.0;
  std::string title;
  /// Nodes drawn with a marker of their own, node numbers i * cols + j:
  /// flagged marks get a ring, missing marks a cross, both at their design
  /// point. Give such a node a non-finite motor point, so that it draws no
  /// deviation and plays no part in the default magnification.
  std::vector<int> flagged_nodes;
  std::vector<int> missing_nodes;
  /// The grid-fit residual map: design holds the linear terms' image of the
  /// design grid, motor the marks; the legend speaks of residuals after the
  /// linear terms and of flagged and missing marks, not of failed cells.
  bool residual_map = false;
};

/// A magnification that draws the largest deviation (or scale_floor, when
/// larger) as about 0.75 of the grid pitch, rounded down to 1, 2 or 5 times
/// a power of ten; 1 when both are 0 (or the grid has no pitch).
double default_plot_scale(const PlotInput& input);

/// Whether every number in the picture of input would be finite: false, for
/// example, when the magnified deviations pass the range of a double.
bool plot_is_finite(const PlotInput& input);

/// Writes the picture: design grid in grey, measured grid with deviations
/// magnified scale times in blue, deviation vectors as red arrows, failed
/// cells filled orange, flagged and missing nodes marked, axes with tick
/// labels, a scale bar and a legend.
/// The y axis points up. Points with a non-finite coordinate are left out.
/// Returns false when writing failed.
bool write_svg_plot(std::FILE* out, const PlotInput& input);

}  // namespace motorcal::tool
