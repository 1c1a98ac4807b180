// Docstrings of motorcal.fit() and motorcal.FitResult.
#pragma once

namespace motorcal_python {

// Keeps the user-visible contract of the grid fit as plain string constants, apart from the code
// that does the fitting. The texts lean on one another: the fit's text names result fields, the
// result's text points to the dict report, and the HTML text defers to the plain-text one for its
// arguments, so a change to one may need the others changed too. Being inline constexpr, the
// constants can be included from several sources without duplicate definitions. They are raw
// strings with an empty delimiter: quotes need no escaping, line breaks and indentation are kept
// as typed, and a closing parenthesis directly followed by a double quote would end the text
// early.
inline constexpr const char* kFitDoc =
    R"(Fits the measured marks of a grid plate: the motor grid to calibrate from.

x: the x coordinate of each grid column (1-D, at least 2 values).
y: the y coordinate of each grid row (1-D, at least 2 values).
   The design grid is design[i, j] = (x[j], y[i]), as Calibrator.from_grid
   builds it.
motor: the measured marks, (len(y), len(x), 2) for one run or
   (runs, len(y), len(x), 2) for several runs of the same plate, in the
   grid's unit; NaN in either coordinate marks a missing mark.
outlier: a mark is flagged when its leave-one-out residual exceeds this many
   robust standard deviations (or sqrt(2 ln(1000 n)) for n marks, when that
   is larger); inf flags nothing.
floor: a mark is flagged only when its residual is also longer than this
   (grid units); None: 1e-4 of the pitch.
smooth: "auto" chooses the smoothing per coordinate and axis by generalised
   cross-validation; "off" keeps the marks as measured (the linear terms are
   still fitted and holes still filled); a positive number is used for every
   coordinate and axis.
fill: fill missing and flagged marks of the fitted grid from the model;
   False leaves them NaN.
remove_mounting: also compute the design grid moved into the stage's frame
   (FitResult.moved_design).
refine: a whole number K >= 1; with K > 1, FitResult.fitted, .design and
   .moved_design are the grid refined K times, ((rows - 1) K + 1,
   (columns - 1) K + 1, 2): K - 1 lines between neighbouring rows and
   columns through the smooth model (the linear terms plus a quintic spline
   through the fitted nodes), as `motorcal fit --refine K` writes them.
tolerance: a length T >= 0 to judge the marks against, as motorcal report
   --tolerance T does (FitResult.tolerance, and "tolerance" in as_dict()).
active_table: a backward table file (csv or matrix, as motorcal table writes
   it) that was active in the controller while the marks were measured: each
   reading r becomes r + table(r) before the fit, as motorcal report
   --active-table does (the tolerance judges the readings as given).
   table_scale, table_node_scale: the --scale and --node-scale the table was
   written with (a matrix holds its scale).

Returns a FitResult. Model, per coordinate: motor = offset + M * design +
smooth map + noise, the linear terms fitted by least squares over the marks
used, the smooth map a discrete smoothing spline over the node lattice.
Raises ValueError for arguments of the wrong shape or dtype and when the fit
fails (too few marks, a design without area, bad options), with the
library's reason. Releases the GIL while fitting. All arguments are
keyword-only.
)";

// The from_grid recipe holds only without refinement because x and y keep their original lengths
// while the fitted grid grows: 3 columns refined with K = 4 become (3 - 1) * 4 + 1 = 9, which no
// longer match 3 x values.
inline constexpr const char* kFitResultDoc = R"(What motorcal.fit() computed.

Node arrays are (rows, columns, ...) with rows following y and columns x,
lengths in the grid's unit; a figure that cannot be computed is NaN. The
result is a snapshot: every array is a read-only copy.

fitted is the grid to calibrate from, against design:
Calibrator.from_grid(x=x, y=y, motor=result.fitted) when not refined.
as_dict() is the report `motorcal report --json` prints for the same grids
and options.
)";

// Worked example for the signs: with M = [[1.00001, 0], [0.00002, 1]], the design x axis turns by
// about +20 urad, scale_x_ppm is about 10 and scale_y_ppm is 0. M e_y stays upright, so the angle
// between the axes shrinks by the same 20 urad and orthogonality_urad is about +20.
inline constexpr const char* kLinearTermsDoc = R"(The affine fit motor = offset + matrix @ design.

offset: (2,) float64, grid units; matrix: (2, 2) float64, row-major M.
rotation_urad: atan2(M[1, 0], M[0, 0]), the turn of the design x axis, urad.
scale_x_ppm, scale_y_ppm: |M e_x| - 1 and |M e_y| - 1, ppm.
orthogonality_urad: pi/2 - the angle between M e_x and M e_y, positive
  when the axes close in, urad.
)";

// The micro sign in this text is not ASCII, so the source must stay UTF-8, the encoding Python
// expects of docstrings. None stands in for NaN because standard JSON has no NaN.
inline constexpr const char* kAsDictDoc =
    R"(The report as a dict: json.loads of `motorcal report --json`.

Keys rows, columns, runs, unit, missing, flagged, linear,
residual_after_linear, fit, noise_estimate, repeatability (None for one run),
edge_step, between_nodes ({rms, max}) (and tolerance, with tolerance=T); NaN
figures are None. unit is `--unit`'s NAME ("um" shown as "µm"; "grid units"
when empty). A new dict on every call. The first call (or the first read of
edge_step or between_nodes) computes the edge steps, two calibrations, and
the between-nodes figure.
)";

// The byte-for-byte promise ties this text to the command-line tool: a change to the printed
// layout has to reach both.
inline constexpr const char* kReportTextDoc =
    R"(The report as `motorcal report` prints it, byte for byte.

design and motors are the names it gives the design and the motor grids
(motors: one str per run; None names them "motor", or "run 1", "run 2", ...);
unit is `--unit`'s NAME ("" for the grid files' own unit).
)";

// The script element's id is part of the contract, since programs can find the embedded JSON by
// it.
inline constexpr const char* kReportHtmlDoc =
    R"(The report as the page `motorcal report --html` writes, byte for byte.

One self-contained HTML page (inline CSS and SVG pictures, no external
reference) carrying as_dict(unit=unit)'s JSON in the element
<script type="application/json" id="motorcal-report">. design, motors and
unit as report_text()'s.
)";

}  // namespace motorcal_python
