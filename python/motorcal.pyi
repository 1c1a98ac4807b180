"""Calibration of two-axis motor stages (type stub of the extension module).

A Calibrator relates design coordinates (where things should be) to motor
coordinates (where the motors found them) through a measured grid, with one
3 x 3 projective transform per cell and direction. Points are arrays of
shape (2,), (n, 2) or (..., 2) holding x, y.
"""

import os
from typing import Any, Literal, NamedTuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_StrPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_FloatArray = npt.NDArray[np.float64]
_BoolArray = npt.NDArray[np.bool_]
_IntArray = npt.NDArray[np.int64]

class LineResult(NamedTuple):
    """The lines through three points P0, P1, P2: P0-P1 and P1-P2.

    A vertical line (equal x) gives infinite or NaN fields: intended results,
    not errors.
    """

    slope1: float
    """Slope of the line through P0 and P1: (y1 - y0) / (x1 - x0)."""
    intercept1: float
    """y at x = 0 of the line through P0 and P1."""
    slope2: float
    """Slope of the line through P1 and P2: (y2 - y1) / (x2 - x1)."""
    intercept2: float
    """y at x = 0 of the line through P1 and P2."""
    delta_y: float
    """y0 - y1."""
    reserved: float
    """Not computed; always 0."""
    line_angle: float
    """atan((slope1 - slope2) / (slope2 * slope1 + 1)), radians, in [-pi/2, pi/2]."""

class Records(NamedTuple):
    """A calibrator's records as arrays (see Calibrator.forward_records).

    n records (cells) in the library's order: cell (i, j) is record
    i * (columns - 1) + j.
    """

    coefficients: _FloatArray
    """(n, 3, 3) float64: each record's matrix, row-major."""
    box: _FloatArray
    """(n, 2, 2) float64: each record's box, [[x_low, y_low], [x_high, y_high]]."""
    region: _FloatArray
    """(n, 4, 2) float64: the region corners in grid order, NaN where missing."""
    failed: _BoolArray
    """(n,) bool: records of cells without a usable transform."""

class Calibrator:
    """Grid calibration of one two-axis stage.

    Grids are row-major: grid point (row i, column j) is element
    i * columns + j, with x the column and y the row coordinate. Cell (i, j)
    spans grid points (i, j), (i, j+1), (i+1, j), (i+1, j+1).

    forward() and backward() release the GIL; any number of threads may
    correct with one calibrator at once, and calls that change it wait for
    running corrections (a lock of the calibrator's own). copy.copy(),
    copy.deepcopy() and pickle give independent, bit-identical calibrators.
    """

    def __init__(self, index: int = -1) -> None:
        """An empty calibrator; index is the caller's identifier, used for nothing else."""
    @staticmethod
    def from_grid(
        *,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        motor: npt.ArrayLike,
        fit: bool = False,
        remove_mounting: bool = False,
        refine: int = 1,
        active_table: _StrPath | None = None,
        table_scale: float | None = None,
        table_node_scale: float | None = None,
        index: int = -1,
    ) -> Calibrator:
        """Builds, sets and calculates in one call; returns the calibrator.

        x: column coordinates, y: row coordinates (1-D, at least 2 each);
        motor: (len(y), len(x), 2) or (len(y) * len(x), 2) measured points,
        or with fit=True several runs, (runs, len(y), len(x), 2).
        fit=True calibrates from fit(x=x, y=y, motor=motor).fitted instead
        (missing marks as NaN), which becomes the motor grid;
        remove_mounting=True (with fit) also moves the design grid by the
        fitted offset and rotation, keeping the plate's mounting out of the
        calibration (as motorcal calibrate --fit --remove-mounting);
        refine=K > 1 (with fit=True) calibrates from the fit's grids refined
        K times (as motorcal calibrate --fit --refine K);
        active_table: the motor points were measured with this backward
        table file active (table_scale, table_node_scale: the --scale and
        --node-scale it was written with), and are composed with it first,
        as motorcal calibrate --active-table does. Failed
        cells are listed in failed_cells. ValueError for bad values, several
        runs without fit=True, or a failed fit.
        """
    @property
    def index(self) -> int:
        """The index given at construction."""
    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns) as built or last read from a grid file; (0, 0) when empty."""
    @property
    def design(self) -> _FloatArray:
        """The design grid, a read-only (n, 2) float64 snapshot copy, row-major."""
    @property
    def motor(self) -> _FloatArray:
        """The motor grid, a read-only (n, 2) float64 snapshot copy, row-major."""
    @property
    def design_grid(self) -> _FloatArray:
        """The design grid, a read-only (rows, columns, 2) float64 snapshot copy.

        ValueError when the grid does not hold rows * columns points.
        """
    @property
    def motor_grid(self) -> _FloatArray:
        """The motor grid, a read-only (rows, columns, 2) float64 snapshot copy."""
    @property
    def failed_cells(self) -> list[tuple[int, int]]:
        """(row, column) of every cell without a usable forward transform, in cell order.

        Without a grid of at least two columns (records loaded on their own)
        cell k is listed as (0, k).
        """
    @property
    def forward_records(self) -> Records:
        """The forward records as arrays: coefficients (n, 3, 3), box (n, 2, 2),
        region (n, 4, 2) with NaN where fewer corners, failed (n,); read-only copies."""
    @property
    def backward_records(self) -> Records:
        """The backward records as arrays; see forward_records."""
    def reset(self) -> None:
        """Empties both grids, both counts and both record sets; keeps the index."""
    def set_design_grid(self, *, rows: npt.ArrayLike, columns: npt.ArrayLike) -> None:
        """Builds the design grid: point (i, j) = (columns[j], rows[i]).

        Keyword-only: rows are the y values, columns the x values (positional
        use raises TypeError). Empties the calibrator, then creates the
        design points and as many motor points (0, 0). ValueError, changing
        nothing, for fewer than 2 values on either side.
        """
    def set_motor(self, points: npt.ArrayLike) -> None:
        """Replaces the whole motor grid: (rows, columns, 2) or (rows * columns, 2).

        ValueError, changing nothing, when the points do not fit the grid.
        """
    def set_motor_point(self, row: int, column: int, xy: npt.ArrayLike) -> None:
        """Sets the motor point of grid point (row, column); IndexError outside the grid."""
    def calculate(self) -> int:
        """Computes every cell's transforms; returns the number of failed forward cells.

        ValueError, changing nothing, for a grid smaller than 2 x 2 points.
        """
    @overload
    def forward(
        self,
        points: npt.ArrayLike,
        *,
        return_cell: Literal[False] = False,
        threads: int = 1,
        outside: Literal["pass", "clamp", "extrapolate"] = "pass",
    ) -> tuple[_FloatArray, _BoolArray | bool]:
        """Motor to design coordinates: (corrected, found[, cell]).

        points (2,) or (..., 2); corrected has the same shape, found (and
        cell, with return_cell=True: the record number used, -1 for none)
        the leading shape, or are a Python bool (int) for a (2,) point.
        Points in no cell come back unchanged with found False; outside=
        "clamp" or "extrapolate" corrects points outside the calibrated
        region (found False) by that rule, as motorcal correct --outside
        and motorcal table do, bit for bit. threads=N
        splits the points over N threads, with the same results. Releases
        the GIL.
        """
    @overload
    def forward(
        self,
        points: npt.ArrayLike,
        *,
        return_cell: Literal[True],
        threads: int = 1,
        outside: Literal["pass", "clamp", "extrapolate"] = "pass",
    ) -> tuple[_FloatArray, _BoolArray | bool, _IntArray | int]: ...
    @overload
    def backward(
        self,
        points: npt.ArrayLike,
        *,
        return_cell: Literal[False] = False,
        threads: int = 1,
        outside: Literal["pass", "clamp", "extrapolate"] = "pass",
    ) -> tuple[_FloatArray, _BoolArray | bool]:
        """Design to motor coordinates: (corrected, found[, cell]); see forward()."""
    @overload
    def backward(
        self,
        points: npt.ArrayLike,
        *,
        return_cell: Literal[True],
        threads: int = 1,
        outside: Literal["pass", "clamp", "extrapolate"] = "pass",
    ) -> tuple[_FloatArray, _BoolArray | bool, _IntArray | int]: ...
    def __call__(
        self, points: npt.ArrayLike, *, fill_value: float | None = None, threads: int = 1
    ) -> _FloatArray:
        """forward(points)[0]; points in no cell are kept, or set to fill_value if given."""
    @overload
    def table(
        self,
        step: float | tuple[float, float] | None = None,
        origin: tuple[float, float] | None = None,
        count: tuple[int, int] | None = None,
        direction: Literal["backward", "forward"] = "backward",
        *,
        scale: float = 1.0,
        outside: Literal["error", "clamp", "extrapolate", "zero"] = "error",
        zero_at: tuple[float, float] | None = None,
        axis: None = None,
        node_scale: float = 1.0,
    ) -> tuple[_FloatArray, _FloatArray, _FloatArray, _FloatArray]:
        """The tool's equidistant compensation table: (x, y, dx, dy), each (NY, NX).

        Node (i, j) = origin + (i * SX, j * SY), given as node * node_scale;
        (dx, dy) = (corrected - node - offset at zero_at) * scale. Defaults
        as the tool's: a round step from the pitch, nodes on its
        multiples (inside the cells, or covering them with another outside). outside: what a node outside
        them gets (error, clamp, extrapolate, zero). axis "x" or "y" gives
        (x, y, dx) or (x, y, dy). ValueError for what the tool refuses (a
        node outside the cells under "error", counts past the area, ...).
        """
    @overload
    def table(
        self,
        step: float | tuple[float, float] | None = None,
        origin: tuple[float, float] | None = None,
        count: tuple[int, int] | None = None,
        direction: Literal["backward", "forward"] = "backward",
        *,
        scale: float = 1.0,
        outside: Literal["error", "clamp", "extrapolate", "zero"] = "error",
        zero_at: tuple[float, float] | None = None,
        axis: Literal["x", "y"],
        node_scale: float = 1.0,
    ) -> tuple[_FloatArray, _FloatArray, _FloatArray]: ...
    def verify_table(
        self,
        step: float | tuple[float, float] | None = None,
        origin: tuple[float, float] | None = None,
        count: tuple[int, int] | None = None,
        direction: Literal["backward", "forward"] = "backward",
        *,
        scale: float = 1.0,
        outside: Literal["error", "clamp", "extrapolate", "zero"] = "error",
        zero_at: tuple[float, float] | None = None,
        axis: Literal["x", "y"] | None = None,
        node_scale: float = 1.0,
        decimals: int | None = None,
    ) -> dict[str, Any]:
        """What `motorcal table --verify` prints for table()'s table, as a dict.

        "interpolation" (D) and "interpolation_at": the largest distance
        between bilinear interpolation of the table as written (decimals:
        fixed decimals, None for the shortest exact digits) and the
        correction; "edge_step" (E) and "edge_step_at"; "points" compared
        and "outside" (left out). ValueError as table() raises it.
        """
    def save_forward(self, path: _StrPath) -> None:
        """Writes the forward records to a result file; OSError naming the path on failure."""
    def save_backward(self, path: _StrPath) -> None:
        """Writes the backward records to a result file; OSError naming the path on failure."""
    def load_forward(self, path: _StrPath) -> None:
        """Replaces the forward records from a result file; OSError if it cannot be opened."""
    def load_backward(self, path: _StrPath) -> None:
        """Replaces the backward records from a result file; OSError if it cannot be opened."""
    def check_pair(self) -> int:
        """Checks that the forward and backward records are one calibration.

        Returns the number of cells compared; ValueError("not one
        calibration: ...") when a backward cell does not map its design
        corners onto the forward cell's motor corners.
        """
    def save_design(self, path: _StrPath) -> None:
        """Writes the design grid to a grid file.

        ValueError when it does not hold rows * columns points; OSError
        naming the path when the file cannot be written.
        """
    def save_motor(self, path: _StrPath) -> None:
        """Writes the motor grid to a grid file; see save_design()."""
    def load_design(self, path: _StrPath) -> None:
        """Replaces the design grid and both counts from a grid file; OSError if it cannot be opened."""
    def load_motor(self, path: _StrPath) -> None:
        """Replaces the motor grid and both counts from a grid file; OSError if it cannot be opened."""
    def __copy__(self) -> Calibrator: ...
    def __deepcopy__(self, memo: Any) -> Calibrator: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class Calculator:
    """The three-point calculator.

    calculate() computes the lines through motor points 0, 1 and 2. As in
    C++, it also requires exactly three design points, whose values it never
    reads; three_point() needs neither.
    """

    def __init__(self, index: int = -1) -> None: ...
    @property
    def index(self) -> int:
        """The index given at construction."""
    @property
    def design(self) -> _FloatArray:
        """The design points, a read-only (n, 2) float64 snapshot copy."""
    @property
    def motor(self) -> _FloatArray:
        """The motor points, a read-only (n, 2) float64 snapshot copy."""
    @property
    def result(self) -> LineResult:
        """The result of the last successful calculate(); all zeros before."""
    def set_design(self, points: npt.ArrayLike) -> None:
        """Replaces the design points (calculate() needs exactly 3)."""
    def set_motor(self, points: npt.ArrayLike) -> None:
        """Replaces the motor points (calculate() needs exactly 3)."""
    def calculate(self) -> LineResult:
        """The lines through motor points 0, 1, 2; ValueError unless both sets hold 3 points."""
    def reset(self) -> None:
        """Empties both point sets and zeroes the result; keeps the index."""
    def __copy__(self) -> Calculator: ...
    def __deepcopy__(self, memo: Any) -> Calculator: ...

class LinearTerms(NamedTuple):
    """The affine fit motor = offset + matrix @ design of a grid fit."""

    offset: _FloatArray
    """(2,) float64: the offset, grid units."""
    rotation_urad: float
    """The turn of the design x axis, atan2(M[1, 0], M[0, 0]), urad."""
    scale_x_ppm: float
    """|M e_x| - 1, ppm."""
    scale_y_ppm: float
    """|M e_y| - 1, ppm."""
    orthogonality_urad: float
    """pi/2 - the angle between M e_x and M e_y, positive when the axes close in, urad."""
    matrix: _FloatArray
    """(2, 2) float64: M, row-major."""

class FitResult:
    """What fit() computed: read-only arrays of shape (rows, columns, ...).

    fitted is the grid to calibrate from; as_dict() is the report of
    `motorcal report --json`. Lengths in the grid's unit, NaN where a figure
    cannot be computed.
    """

    @property
    def fitted(self) -> _FloatArray:
        """(rows, columns, 2): linear terms plus smooth map; missing and flagged nodes filled
        (NaN with fill=False). With refine=K > 1: ((rows - 1) K + 1, (columns - 1) K + 1, 2)."""
    @property
    def design(self) -> _FloatArray:
        """The design grid fitted calibrates against, shaped as fitted (refined with refine)."""
    @property
    def mean(self) -> _FloatArray:
        """(rows, columns, 2): per node the mean of the aligned runs; NaN where none holds it."""
    @property
    def missing(self) -> _BoolArray:
        """(rows, columns) bool: nodes no run holds (NaN or a placeholder)."""
    @property
    def flagged_readings(self) -> list[tuple[int, int, int, tuple[float, float]]]:
        """(run, row, column, (dx, dy)) of every reading flagged alone, by run (run from 0)."""
    @property
    def missing_readings(self) -> list[tuple[int, int, int]]:
        """(run, row, column) of every reading missing at a mark another run holds."""
    @property
    def run_drift(self) -> _FloatArray | None:
        """(runs, 3): each run's offset x, y and rotation (urad) against the mean of the runs;
        None for one run."""
    @property
    def flagged(self) -> _BoolArray:
        """(rows, columns) bool: nodes flagged as bad marks."""
    @property
    def flagged_marks(self) -> list[tuple[int, int, tuple[float, float]]]:
        """(row, column, (dx, dy)) of every flagged mark, row-major: mean minus the model
        fitted without it."""
    @property
    def repeatability(self) -> _FloatArray | None:
        """(rows, columns, 2): per node and axis the standard deviation over the aligned runs;
        None for one run."""
    @property
    def moved_design(self) -> _FloatArray | None:
        """(rows, columns, 2) with remove_mounting=True: the design moved into the stage's
        frame; None otherwise."""
    @property
    def tolerance(self) -> dict[str, Any] | None:
        """With tolerance=T: limit, largest, at [row, column] and pass, as motorcal report
        --tolerance; None otherwise."""
    @property
    def linear(self) -> LinearTerms:
        """The linear terms."""
    @property
    def residual_after_linear_max(self) -> float:
        """Largest length of mean - linear terms over the marks used."""
    @property
    def residual_after_linear_rms(self) -> float:
        """RMS length of mean - linear terms over the marks used."""
    @property
    def smoothing(self) -> _FloatArray:
        """(2, 2): smoothing parameters [coordinate x, y][along x, along y]."""
    @property
    def effective_parameters(self) -> _FloatArray:
        """(2,): effective number of parameters of the smooth map of x and y."""
    @property
    def fit_residual_rms(self) -> float:
        """RMS length of mean - fitted over the marks used."""
    @property
    def noise_estimate(self) -> float:
        """Standard deviation of one coordinate of a mark's noise (of the mean over runs)."""
    @property
    def repeatability_max(self) -> float:
        """Largest per-node, per-axis repeatability; NaN for one run."""
    @property
    def repeatability_rms(self) -> float:
        """RMS repeatability over nodes and axes; NaN for one run."""
    @property
    def edge_step(self) -> tuple[float, float]:
        """(raw, fitted): largest step of the forward correction across cell edges."""
    @property
    def between_nodes(self) -> tuple[float, float]:
        """(rms, max): the unrefined cells' interpolation against the smooth model."""
    @property
    def outlier_threshold(self) -> float:
        """The flagging threshold applied, robust standard deviations."""
    @property
    def floor(self) -> float:
        """The flagging floor applied, grid units."""
    @property
    def pitch(self) -> float:
        """Median distance of neighbouring design points."""
    @property
    def runs(self) -> int:
        """The number of runs fitted."""
    @property
    def shape(self) -> tuple[int, int]:
        """The grid's (rows, columns)."""
    def as_dict(self) -> dict[str, Any]:
        """The report as a dict: json.loads of `motorcal report --json`."""

def fit(
    *,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    motor: npt.ArrayLike,
    outlier: float = 5.0,
    floor: float | None = None,
    smooth: Literal["auto", "off"] | float = "auto",
    fill: bool = True,
    remove_mounting: bool = False,
    refine: int = 1,
    tolerance: float | None = None,
    active_table: _StrPath | None = None,
    table_scale: float | None = None,
    table_node_scale: float | None = None,
) -> FitResult:
    """Fits the measured marks of a grid plate; returns the FitResult.

    x: column coordinates, y: row coordinates (design[i, j] = (x[j], y[i]));
    motor: (len(y), len(x), 2) or (runs, len(y), len(x), 2), NaN for
    missing marks. outlier: flagging threshold in robust standard
    deviations; floor: smallest residual flagged (None: 1e-4 of the pitch);
    smooth: "auto", "off" or a positive parameter; fill: fill missing and
    flagged nodes; remove_mounting: also give moved_design; refine: K >= 1,
    fitted, design and moved_design refined K times; tolerance: judge
    the marks against it (FitResult.tolerance); active_table (with
    table_scale, table_node_scale): the marks were measured with this
    backward table file active and are composed with it before the fit
    (the tolerance judges them as given), as report --active-table.
    ValueError for
    bad shapes, dtypes or options and for a failed fit. Releases the GIL.
    """

class SelfCalResult:
    """What selfcal() computed: read-only arrays, nodes (rows, columns, ...) in the plate's
    own order, per-view arrays with a first axis of one per view (view_names).

    plate is the design grid to calibrate the placed marks against; as_dict() is the
    object of `motorcal selfcal --json`. Lengths in the grid's unit.
    """

    @property
    def plate(self) -> _FloatArray:
        """(rows, columns, 2): the plate's marks as they are, in the placed view's frame."""
    @property
    def plate_error(self) -> _FloatArray:
        """(rows, columns, 2): the plate's errors (zero mean, rotation, isotropic scale)."""
    @property
    def stage_error(self) -> _FloatArray:
        """(rows, columns, 2): the stage's error at the placed view's nodes."""
    @property
    def plate_error_max(self) -> float:
        """Largest length of the plate's errors."""
    @property
    def plate_error_rms(self) -> float:
        """RMS length of the plate's errors."""
    @property
    def plate_linear(self) -> LinearTerms:
        """The plate's linear terms: its own squareness and scale."""
    @property
    def stage_linear(self) -> LinearTerms:
        """The stage's linear terms over the placed view's nodes."""
    @property
    def plate_uncertainty(self) -> _FloatArray:
        """(rows, columns, 2): standard uncertainty of each coordinate of plate_error."""
    @property
    def plate_uncertainty_rms(self) -> float:
        """RMS length of plate_uncertainty over the marks."""
    @property
    def plate_uncertainty_max(self) -> float:
        """Largest length of plate_uncertainty."""
    @property
    def noise_propagation_ratio(self) -> float:
        """plate_uncertainty_rms / sqrt(2) over noise_estimate."""
    @property
    def view_names(self) -> tuple[str, ...]:
        """The views' names: 'placed', 'turned', 'moved', then 'view 1', ..."""
    @property
    def turn_degrees(self) -> _IntArray:
        """(views,): each view's turn, degrees counter-clockwise."""
    @property
    def move(self) -> _IntArray:
        """(views, 2): each view's move (columns, rows), as given or as found."""
    @property
    def offset(self) -> _FloatArray:
        """(views, 2): each view's misplacement."""
    @property
    def rotation_urad(self) -> _FloatArray:
        """(views,): each view's misturn, urad."""
    @property
    def residual(self) -> _FloatArray:
        """(views, rows, columns, 2): reading minus model; NaN where a mark was not used."""
    @property
    def used(self) -> _BoolArray:
        """(views, rows, columns) bool: the marks that took part."""
    @property
    def flagged_marks(self) -> tuple[list[tuple[int, int, tuple[float, float]]], ...]:
        """Per view, (row, column, (dx, dy)) of every flagged mark, row-major."""
    @property
    def residual_rms(self) -> _FloatArray:
        """(views,): each view's RMS residual length over the marks used."""
    @property
    def noise_estimate(self) -> float:
        """Standard deviation of one coordinate of one reading's noise."""
    @property
    def scale_from_plate(self) -> bool:
        """True when the stage's overall scale is referred to the plate's nominal scale."""
    @property
    def shape(self) -> tuple[int, int]:
        """The plate's (rows, columns)."""
    def as_dict(self) -> dict[str, Any]:
        """The result as a dict: json.loads of `motorcal selfcal --json`."""

def selfcal(
    *,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    placed: npt.ArrayLike | None = None,
    turned: npt.ArrayLike | None = None,
    moved: npt.ArrayLike | None = None,
    views: list[tuple[npt.ArrayLike, int, int, int]] | None = None,
    move: tuple[int, int] | None = None,
    scale_ppm: float | None = None,
    outlier: float = 5.0,
    floor: float | None = None,
) -> SelfCalResult:
    """Tells a grid plate's own errors from the stage's, from views of it.

    x: column coordinates, y: row coordinates of a square lattice;
    placed, turned (+90 degrees about the centre), moved (by move =
    (columns, rows) pitches; None: found from its readings), and views, a
    list of (grid, turn, columns, rows): the plate turned by 0, 90, 180 or
    270 degrees, then moved; grids (len(y), len(x), 2) each, in the plate's
    own order, NaN for missing marks; at least two views holding a turn and
    a move. scale_ppm: the stage's isotropic scale from outside (None:
    referred to the plate; |S| < 1e5). outlier, floor: as in fit().
    ValueError for bad shapes or options, views that do not fit their turn
    or move, and a failed solve. Releases the GIL.
    """

def perspective_transform(src: npt.ArrayLike, dst: npt.ArrayLike) -> _FloatArray:
    """The 3 x 3 projective matrix (H[2, 2] == 1) carrying the four src points onto dst.

    ValueError when no unique transform exists (coincident, collinear or
    non-finite points, or one sending the source origin to infinity) or for
    shapes other than (4, 2).
    """

def three_point(p0: npt.ArrayLike, p1: npt.ArrayLike, p2: npt.ArrayLike) -> LineResult:
    """The lines through three motor points (x, y each)."""
