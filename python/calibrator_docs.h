// Docstrings of motorcal.Calibrator; help() shows each after the signature.
#pragma once

namespace motorcal_python {

// Holds the help text of the Calibrator class, its methods and its records as constant C strings,
// so the wording stays apart from the binding code. The strings state a contract of shapes,
// element order, exceptions and locking, and a change in the binding's behaviour has to be made
// here as well. Most are raw literals, whose line breaks reach help() as typed. The forward and
// backward texts come from one macro that is undefined right after its two uses, so the two
// directions cannot drift apart. Being inline constexpr, the strings can be included from several
// source files without duplicate definitions.
inline constexpr const char* kCalibratorDoc = R"(Grid calibration of one two-axis stage.

Calibrator(index=-1): index is an identifier of the caller's choosing,
stored and copied, used for nothing else.

Grids are row-major: grid point (row i, column j) is element i * columns + j
of design and motor (and design_grid[i, j], motor_grid[i, j]), with x the
column coordinate and y the row coordinate. Cell (i, j) spans grid points
(i, j), (i, j+1), (i+1, j), (i+1, j+1) and is record i * (columns - 1) + j.

Typical use, in one call:
    cal = Calibrator.from_grid(x=x_values, y=y_values, motor=measured)
or step by step: set_design_grid(rows=y_values, columns=x_values);
set_motor(measured) or set_motor_point(...) per point; calculate(). Then
forward() and backward(), or cal(points).

Points are arrays of shape (2,) (one point), (n, 2) or (..., 2), holding x,
y; results keep the leading shape.

Threads: forward() and backward() release the GIL while correcting, and any
number of threads may correct with one calibrator at once; threads=N splits
one call's points over N threads. Calls that change the calibrator (set_*,
calculate, load_*) wait for running corrections of the same calibrator to
end, and corrections wait for them, through a lock of the calibrator's own;
distinct calibrators share nothing.

copy.copy(), copy.deepcopy() and pickle give independent calibrators with
the same index, grids, counts and records, bit for bit.
)";

// With 3 x values and 2 y values, motor is (2, 3, 2) or (6, 2), and five fitted runs are (5, 2, 3,
// 2). refine=2 turns those 2 x 3 points into (2 - 1) * 2 + 1 = 3 rows and (3 - 1) * 2 + 1 = 5
// columns, so 2 cells become 8, which is the K^2 in the text. The active table is added at the
// reading itself: a reading of 10 where the table holds 0.02 enters the fit as 10.02.
inline constexpr const char* kFromGridDoc = R"(Builds, sets and calculates a calibrator in one call.

x: the x coordinate of each grid column (1-D, at least 2 values).
y: the y coordinate of each grid row (1-D, at least 2 values).
motor: the measured motor points, (len(y), len(x), 2) or
(len(y) * len(x), 2), row by row; with fit=True also several runs of the
plate, (runs, len(y), len(x), 2).
fit: fit the measured grid first, as motorcal.fit(x=x, y=y, motor=motor)
does with its defaults (bad marks flagged, missing marks -- NaN -- and
flagged marks filled, noise smoothed; several runs aligned onto their mean
and averaged, bad readings left out by run), and calibrate from the fitted
grid, which the calibrator then holds as its motor grid. Several runs
without fit=True raise ValueError.
remove_mounting: with fit, also move the design grid into the stage's frame
by the fitted offset and rotation (the grid motorcal fit --remove-mounting
--design-out writes), which the calibrator then holds as its design grid:
the plate's mounting stays out of the calibration, as with motorcal
calibrate --fit --remove-mounting, bit for bit. ValueError without fit.
active_table: the motor points were measured with this backward table file
active in the controller; they are composed with it (reading +
table(reading)) before anything else, as motorcal calibrate --active-table
does. table_scale, table_node_scale: the --scale and --node-scale the table
was written with.
index: the calibrator's index (default -1).
refine: with fit=True, calibrate from the fitted grid refined refine times
(motorcal.fit(..., refine=refine): its design and fitted grids, K^2 times
the cells), as `motorcal calibrate --fit --refine K` does, bit for bit.

Returns the calculated Calibrator; cells that could not be solved are listed
in its failed_cells. Raises ValueError for values that are not 1-D numbers,
fewer than 2 on a side, motor points that do not fit the grid, or a fit that
fails. All arguments are keyword-only, so that x and y cannot be swapped
unseen.
)";

// The first line is a signature written by hand, so it has to follow the binding's argument names
// and types. Example: rows (0, 10) and columns (0, 5, 9) give 6 points, and grid point (1, 2) is
// element 1 * 3 + 2 = 5 with the value (9, 10).
inline constexpr const char* kSetDesignGridDoc =
    R"(set_design_grid(self: motorcal.Calibrator, *, rows: numpy.ndarray[numpy.float64], columns: numpy.ndarray[numpy.float64]) -> None

Builds the design grid from row and column coordinates.

rows: the y coordinate of each grid row (1-D array-like, at least 2 values).
columns: the x coordinate of each grid column (at least 2 values).
Both are keyword-only: rows (y) come first in the C++ call, so positional
(x, y) would swap the axes; it raises TypeError. Grid point (i, j) becomes
(columns[j], rows[i]); values are used in the order given, unsorted.

Empties the calibrator first (grids, counts and records; the index stays),
then creates len(rows) * len(columns) design points and as many motor points
(0, 0). Raises ValueError, changing nothing, for fewer than 2 values on
either side or values that are not 1-D numbers.
)";

// For 2 rows and 3 columns, (2, 3, 2) and (6, 2) are taken. (3, 2, 2) also holds 6 points but is
// refused, because its points would land in transposed order. On a square grid the shape cannot
// show such a swap, so there the caller has to get the order right.
inline constexpr const char* kSetMotorDoc = R"(Replaces the whole motor grid with a copy of points.

points: x, y in motor coordinates, either (rows, columns, 2) shaped like the
grid or (rows * columns, 2) row by row. Raises ValueError, changing nothing,
when points do not fit the grid (a (columns, rows, 2) array, or a number of
points other than rows * columns). Records computed before stay in use until
the next calculate().
)";

// Row and column are each held to their own range because the element number alone would hide a
// slip: with 3 columns, (1, 3) gives 1 * 3 + 3 = 6, which is the element of grid point (2, 0).
inline constexpr const char* kSetMotorPointDoc =
    R"(Sets the measured motor point of grid point (row, column).

xy: array-like of two numbers, x and y in motor coordinates. Raises
IndexError unless 0 <= row < rows, 0 <= column < columns and the element
row * columns + column lies within the motor grid. Records computed before
stay in use until the next calculate().
)";

// A grid of 3 x 4 points has 2 * 3 = 6 cells, so a result of 1 leaves 5 usable forward transforms.
// After set_design_grid() every motor point is (0, 0); calculating before any motor point is set
// therefore meets coincident corners everywhere and returns the full number of cells.
inline constexpr const char* kCalculateDoc =
    R"(Computes the forward and backward transform of every cell.

Returns the number of cells whose forward transform could not be computed
(coincident or collinear corners, non-finite values, corners that do not
form a strictly convex quadrilateral -- folded or crossed cells -- or a
transform that would send the origin to infinity); 0 is complete success. Such cells keep
the identity matrix and a (0, 0)-(0, 0) box that holds no point, and
failed_cells lists them. A failed backward transform is not counted.

Replaces both record sets, also records loaded from files. Raises ValueError,
changing nothing, when the grid has fewer than 2 x 2 points. Releases the GIL
while computing.
)";

// FROM and TO must be string literals, since the text is built by joining adjacent literals. A raw
// literal could not take the arguments in its middle, hence the explicit \n and the backslash
// ending each line but the last. Example of the shapes: points of (4, 5, 2) give corrected (4, 5,
// 2), with found and cell both (4, 5). On a grid of 4 columns, a point in cell (1, 2) gets the
// cell number 1 * 3 + 2 = 5.
#define MOTORCAL_CORRECT_DOC(FROM, TO)                                              \
  "Corrects points from " FROM " to " TO                                            \
  " coordinates.\n"                                                                 \
  "\n"                                                                              \
  "points: x, y in " FROM                                                           \
  " coordinates, shape (2,) for one point or (..., 2)\n"                            \
  "(such as (n, 2) or (rows, columns, 2)), of any real dtype and memory\n"          \
  "layout; it is copied once into the result and never modified.\n"                 \
  "return_cell: also return the number of the cell that corrected each point\n"     \
  "(the first such call after the records change prepares a lookup, which\n"        \
  "takes about as long as saving and loading the records).\n"                       \
  "threads: split the points over this many threads (results are the same,\n"       \
  "bit for bit, as with one).\n"                                                    \
  "outside: \"pass\" (the default: points in no cell unchanged), \"clamp\" (the\n"  \
  "offset at the nearest point of the calibrated region's edge) or\n"               \
  "\"extrapolate\" (the nearest cell's transform), for the points outside the\n"    \
  "region (no computed cell's corners hold them; found False): the rules of\n"      \
  "motorcal table --outside, and motorcal correct --outside bit for bit.\n"         \
  "\n"                                                                              \
  "Returns (corrected, found), or (corrected, found, cell) with return_cell:\n"     \
  "  corrected: new C-contiguous float64 array, the shape of points;\n"             \
  "  found: bool array of the leading shape (...), True where a cell held\n"        \
  "    the point; a Python bool for a (2,) point;\n"                                \
  "  cell: int64 array of the leading shape, the record number i * (columns - 1)\n" \
  "    + j of the cell used, -1 where none; a Python int for a (2,) point.\n"       \
  "Points in no cell (NaN among them) come back unchanged, with found False.\n"     \
  "The cell whose quadrilateral holds the point corrects it, the lowest-numbered\n" \
  "one on a shared edge or corner; a point inside boxes of cells but in none of\n"  \
  "their quadrilaterals goes to the lowest-numbered of them. Failed cells hold\n"   \
  "no point.\n"                                                                     \
  "\n"                                                                              \
  "Releases the GIL while correcting: other threads may correct with this\n"        \
  "calibrator at the same time, while calls that change it wait (see the class).\n" \
  "Raises ValueError for points whose last dimension is not 2 or that are not\n"    \
  "real numbers, and for threads < 1.\n"

// Forward takes measured motor points to design coordinates; the argument order of the macro is
// what states the direction.
inline constexpr const char* kForwardDoc = MOTORCAL_CORRECT_DOC("motor", "design");
// The reverse direction, for finding the motor position that belongs to a wanted design position.
inline constexpr const char* kBackwardDoc = MOTORCAL_CORRECT_DOC("design", "motor");
#undef MOTORCAL_CORRECT_DOC

// The call drops the found flags, so without fill_value a point that no cell held looks like a
// corrected one. With it, both coordinates of such a point are overwritten after the correction:
// for two points with found (True, False) and NaN as fill, the first row keeps its result and the
// second becomes (NaN, NaN).
inline constexpr const char* kCallDoc =
    R"(cal(points) is cal.forward(points)[0]: motor to design coordinates.

points: shape (2,) or (..., 2), as for forward(). Returns a new float64 array
of the same shape. Points in no cell are left as they are, or set to
fill_value (for example numpy.nan) when one is given. threads as for
forward().
)";

inline constexpr const char* kTableDoc =
    R"(An equidistant compensation table: the correction at the nodes of a regular grid.

Returns (x, y, dx, dy), four float64 arrays of shape (NY, NX): node (i, j)
is x[j, i], y[j, i] = (origin + (i * SX, j * SY)) * node_scale, rows in
increasing y, and (dx, dy) its offset (corrected - node - zero) * scale.
With axis "x" or "y", (x, y, dx) or (x, y, dy). The same table, bit for
bit, as `motorcal table` writes from this calibrator's result file.

step: SX = SY, or (SX, SY); default, per axis, the largest of
  {1, 2, 2.5, 5} x 10^k not above 1.001 times the smallest pitch of the
  records' grid.
origin: (X, Y) of node (0, 0); default a multiple of the step: under
  outside="error" the low corner of the largest rectangle of such nodes
  inside the calibrated cells, otherwise the last at or below the
  calibrated box's low edge.
count: (NX, NY); default that rectangle's (from the origin, when given),
  or, with another outside mode, up to the first multiple of the step at
  or above the box's high edge.
direction: "backward" (design to motor: the offset a controller adds to a
  commanded position) or "forward" (motor to design).
scale: factor of the offsets (10 gives tenths of the grid's unit).
outside: what a node outside the calibrated cells gets: "error" (the table
  is refused), "clamp" (the offset at the nearest point of the cells),
  "extrapolate" (the nearest cell's transform) or "zero".
zero_at: (X, Y) inside the table's area whose offset is subtracted from
  every offset, so that the table is zero there.
axis: None for both offsets, "x" or "y" for one.
node_scale: factor of the node coordinates returned (encoder counts per
  grid unit); the offsets keep scale.

Raises ValueError, as the tool refuses them, for a node outside the cells
under outside="error", counts past the calibrated area, records without a
calibrated cell, or arguments that are not positive steps, finite origins
or counts of 1 or more. Releases the GIL while computing.
)";

// Half of edge_step is a floor for any table because bilinear interpolation is continuous: at a
// cell edge it has one value where the correction has two, so with a step of 0.4 it misses one of
// them by at least 0.2. The rounding of the written table counts too: with decimals=2 an offset of
// 0.1234 is compared as 0.12.
inline constexpr const char* kVerifyTableDoc =
    R"(How far the table that table() (or `motorcal table`) gives strays from the correction.

The figures `motorcal table --verify` prints for the same arguments, as a
dict: "interpolation", the largest distance between bilinear interpolation
of the table as written (offsets with `decimals` fixed decimals, None for
the shortest exact digits) and the correction, over 9 x 9 points of every
table cell and where the calibration's cell edges cross their lines,
nothing taken out, and "interpolation_at" where; "edge_step", the largest
step of the correction across a cell edge inside the table's area (no table
gets closer than half of it next to that edge), and "edge_step_at";
"points" compared and "outside" (sample points outside the calibrated
cells, left out). Grid units; under axis "x" or "y" that offset alone.
Raises ValueError as table() does. Releases the GIL while computing.
)";

// With 4 columns there are 3 cells in a row, so cell 5 is (5 // 3, 5 % 3) = (1, 2). The same
// record loaded without a grid is reported as (0, 5), so the tuples are grid positions only while
// the calibrator holds its grid.
inline constexpr const char* kFailedCellsDoc =
    R"(Cells without a usable forward transform, as (row, column) tuples in cell order.

A cell fails when calculate() could not solve its forward transform: its
record keeps the identity, no region and the box (0, 0)-(0, 0). Saved to a
result file and loaded again, such a record is listed too (its region then
holds four equal corners in a one-point box). Cell k is (k // (columns - 1),
k % (columns - 1)); without a grid of at least two columns (records loaded
on their own) it is (0, k).
)";

// Example: H = [[1, 0, 5], [0, 1, -2], [0.01, 0, 1]] takes (10, 20) to w = 1.1 and so to (15 /
// 1.1, 18 / 1.1), about (13.64, 16.36); leaving out the division would be right only where w is 1.
// The region's corners do not run around the outline: to draw the cell, take them as 0, 1, 3, 2,
// since 0, 1, 2, 3 crosses itself.
inline constexpr const char* kForwardRecordsDoc =
    R"(The forward records (motor to design) as arrays: a Records tuple.

Records(coefficients, box, region, failed), n = number of records (cells),
in the library's order (cell (i, j) is record i * (columns - 1) + j):
  coefficients: (n, 3, 3) float64, each record's matrix; a point (x, y) maps
    to ((H[0] @ v) / w, (H[1] @ v) / w), v = (x, y, 1), w = H[2] @ v;
  box: (n, 2, 2) float64, [[x_low, y_low], [x_high, y_high]], the closed box
    of the record's region;
  region: (n, 4, 2) float64, the region's corners in grid order (i, j),
    (i, j+1), (i+1, j), (i+1, j+1), NaN where a record has fewer corners;
  failed: (n,) bool, records of cells without a usable transform (as
    failed_cells).
Read-only snapshot copies.
)";

// Repeats the layout in short for help() on the tuple type itself, so a change of a shape or of
// the field order belongs in both texts. The order matters to callers who unpack the tuple by
// position.
inline constexpr const char* kRecordsDoc =
    R"(A calibrator's records as arrays (see Calibrator.forward_records).

coefficients (n, 3, 3), box (n, 2, 2) as [[x_low, y_low], [x_high, y_high]],
region (n, 4, 2) with NaN where a record has fewer corners, failed (n,) bool.
)";

}  // namespace motorcal_python
