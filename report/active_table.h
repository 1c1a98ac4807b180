// A compensation table that was active in the controller while the marks
// were measured: read back from the file motorcal table wrote (csv or
// matrix), and applied to readings as the controller applied it, so that
// a re-measurement made with compensation on gives the readings it would
// have given with compensation off. Shared by the tool's report, fit and
// calibrate --active-table and the Python module.
#pragma once

#include <motorcal/motorcal.h>

#include <string>
#include <string_view>
#include <vector>

namespace motorcal::tool {

/// A backward table as the controller holds it: nodes origin + (i SX,
/// j SY), i < countX, j < countY, in the controller's node units, and the
/// offsets at them in its offset units, row-major (j countX + i).
struct ActiveTable {
  SPosition2D origin;  // node units
  SPosition2D step;    // node units, both > 0 (1 along an axis of one node)
  long long countX = 0;
  long long countY = 0;
  std::vector<SPosition2D> offsets;  // offset units, as written
  double scale = 1.0;                // offset units per grid unit (table --scale)
  double nodeScale = 1.0;            // node units per grid unit (table --node-scale)

  /// What the controller adds to commanded position p (grid units): the
  /// table interpolated bilinearly at p * nodeScale, edge values held
  /// outside its nodes, divided by scale; grid units.
  SPosition2D Offset(const SPosition2D& p) const;
};

/// Reads text as motorcal table writes it: csv ("x,y,dx,dy", then one line
/// per node, x fastest) or matrix ("origin", "step", "count", "scale", then
/// the dx and the dy rows). Both axes are needed: a table of one axis
/// (--axis) is refused. scale: the --scale the table was written with (NaN:
/// not given; 1 for csv, the file's own for matrix, which a given scale must
/// match); node_scale: its --node-scale. From csv the origin is the first
/// node and the steps are the differences of neighbouring nodes; every node
/// must lie on that lattice (to 1e-9 of the step). False, with a one-line
/// reason in error, when the text is no such table.
bool parse_active_table(std::string_view text, double scale, double node_scale, ActiveTable& table,
                        std::string& error);

/// Every finite mark m becomes m + table.Offset(m): the reading the
/// controller's commanded position r stands for is r + table(r), where the
/// motors were. NaN marks (missing) stay NaN, and a placeholder (exactly
/// 0,0 where the design point design[k] is not 0,0) stays 0,0, for the fit
/// to set aside; design holds one point per mark.
void compose_marks(const ActiveTable& table, std::vector<SPosition2D>& marks,
                   const std::vector<SPosition2D>& design);

}  // namespace motorcal::tool
