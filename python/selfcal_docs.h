// Docstrings of motorcal.selfcal() and motorcal.SelfCalResult.
#pragma once

namespace motorcal_python {

// Holds the help texts that Python shows for selfcal(), its result class and as_dict(), which
// bind_selfcal() passes to pybind11. Being inline, each constant is one object however many files
// include the header. The text repeats limits that the binding enforces, such as the four turns
// and |S| < 1e5, so a change to either must be made in both. The rule for the turned view, worked
// for a 4 x 4 plate: mark (0, 1) lies where mark (1, 3) lay as placed, yet its reading stays at
// turned[0, 1].
inline constexpr const char* kSelfCalDoc =
    R"(Tells a grid plate's own errors from the stage's, from views of it.

x: the x coordinate of each grid column (1-D); y: the y coordinate of each
   grid row (1-D). The design grid is design[i, j] = (x[j], y[i]), as
   motorcal.fit() takes it; it must be a square lattice of one pitch, at
   least 3 x 3.
placed: the marks read with the plate as placed, (len(y), len(x), 2).
turned: the marks read with the plate turned by +90 degrees
   (counter-clockwise) about its centre, same shape, in the plate's own
   order: turned[i, j] is the reading of the plate's mark (i, j), which now
   lies where mark (j, n - 1 - i) lay as placed.
moved: the marks read with the plate moved by move = (columns, rows) whole
   pitches along +x and +y, same shape and order; move None (the default)
   finds the move from the readings.
views: more views, any number, as a list of (grid, turn, columns, rows):
   the marks read with the plate turned by turn degrees (0, 90, 180 or 270,
   counter-clockwise) about its centre and then moved by whole pitches;
   several runs of one view may be given. They follow the shorthands
   placed, turned, moved (each optional); the views together need a turn
   and a move. The results are bit for bit those of `motorcal selfcal` with
   --view FILE TURN COLUMNS ROWS for the same readings.
   NaN in either coordinate marks a missing mark.
scale_ppm: the stage's isotropic scale error, (scale x + scale y) / 2, in
   ppm (|S| < 1e5), as measured by other means; None refers the stage's
   scale to the plate's nominal scale (self-calibration cannot determine it).
outlier, floor: the bad-mark test of each view, as in motorcal.fit():
   flagged marks are left out of the solve.

Returns a SelfCalResult. plate is the plate's marks as they are, in the
frame of the first view with turn 0 and no move: the design grid to
calibrate those marks against (as `motorcal calibrate --design PLATE.grid
--motor PLACED.grid` does), so that the calibration holds the stage's
errors without the plate's. Raises ValueError for arguments of the wrong
shape or dtype, bad options, a view whose readings do not fit its turn or
move (more than a quarter pitch off, or a residual over 3 times the
views' median; the message names the view and what fits), readings that
break the premise of small errors, and views that do not determine plate
and stage, with the library's reason. Releases the GIL while solving. All
arguments are keyword-only.
)";

// The first axis of a per-view array follows the views given: four views of a 3 x 5 plate make
// residual (4, 3, 5, 2) and used (4, 3, 5). Arrays such as these two are built again on every
// access, so code that reads one in a loop does better to keep it in a variable.
inline constexpr const char* kSelfCalResultDoc = R"(What motorcal.selfcal() computed.

Node arrays are (rows, columns, ...) in the plate's own order, lengths in
the grid's unit; per-view arrays have a first axis of one per view, in the
order of view_names. The plate's errors have zero mean, rotation and isotropic scale (the
views cannot see them; with scale_ppm the isotropic scale is the
measurement's). plate_uncertainty is the standard uncertainty of each
coordinate of plate_error from the least-squares covariance and the noise
estimate. The result is a snapshot: every array is a read-only copy.
as_dict() is the object `motorcal selfcal --json` prints for the same grids
and options.
)";

// The keys are those that selfcal_report_json() writes, so a key added there belongs in this list
// as well. JSON has no NaN, which is why such figures arrive as None.
inline constexpr const char* kSelfCalAsDictDoc =
    R"(The result as a dict: json.loads of `motorcal selfcal --json`.

Keys plate_error, plate_uncertainty, noise_propagation_ratio, plate_linear,
stage_linear, residual_rms, noise_estimate, scale_from_plate and views; NaN
figures are None. A new dict on every call.
)";

}  // namespace motorcal_python
