"""The Calibrator's Python interface: grids, calculation, correction, errors, copies, threads."""

import copy
import fractions
import pickle
import re
import threading

import numpy as np
import pytest

import motorcal
from conftest import PITCH, assert_same_bits

COORD_TOL = 1e-12  # absolute, grid units; hand-computed values of exact arithmetic


def unit_cell():
    """Design (0,0),(1,0),(0,1),(1,1); motor corner (1,1) measured at (2,2).

    Its forward matrix is 3/2, 0, 0, 0, 3/2, 0, 1/2, 1/2, 1, so a motor point
    (x, y) maps to (1.5 x, 1.5 y) / (0.5 x + 0.5 y + 1); the backward matrix
    is its inverse, 2/3, 0, 0, 0, 2/3, 0, -1/3, -1/3, 1.
    """
    c = motorcal.Calibrator(7)
    c.set_design_grid(rows=[0, 1], columns=[0, 1])
    c.set_motor([[0, 0], [1, 0], [0, 1], [2, 2]])
    assert c.calculate() == 0
    return c


# direction, input point, found, expected point (by hand from the matrices above)
CORRECTIONS = [
    ("forward", (1, 1), True, (0.75, 0.75)),
    ("forward", (2, 2), True, (1, 1)),
    ("forward", (0, 2), True, (0, 1.5)),          # a corner of the box
    ("forward", (1.5, 0.5), True, (1.125, 0.375)),  # in the box, outside the quadrilateral
    ("forward", (2.5, 1), False, (2.5, 1)),       # outside: unchanged
    ("forward", (np.nan, 1), False, (np.nan, 1)),
    ("backward", (0.75, 0.75), True, (1, 1)),
    ("backward", (1, 1), True, (2, 2)),
    ("backward", (2, 2), False, (2, 2)),
]


@pytest.mark.parametrize("direction, point, found, expected", CORRECTIONS)
def test_unit_cell_corrections(direction, point, found, expected):
    corrected, flags = getattr(unit_cell(), direction)([point])
    assert flags.tolist() == [found]
    np.testing.assert_allclose(corrected[0], expected, rtol=0, atol=COORD_TOL)
    if not found:
        assert_same_bits(corrected[0], point)


def test_overlapping_boxes_lowest_cell_wins():
    """2 x 3 grid whose last motor point is (3, 1): the cells' boxes share x = 1."""
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[0, 1], columns=[0, 1, 2])
    motor = c.design.copy()
    motor[5] = (3, 1)
    c.set_motor(motor)
    assert c.calculate() == 0
    corrected, found = c.forward([[1, 0.5], [2, 0.5]])
    assert found.all()
    np.testing.assert_allclose(corrected, [[1, 0.5], [5 / 3, 2 / 3]], rtol=0, atol=COORD_TOL)


def test_grid_build_and_views():
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[10, 20], columns=[1, 2, 3])
    assert c.shape == (2, 3)
    assert c.design.tolist() == [[1, 10], [2, 10], [3, 10], [1, 20], [2, 20], [3, 20]]
    assert c.motor.tolist() == [[0, 0]] * 6
    for view in (c.design, c.motor):
        assert view.dtype == np.float64 and view.flags.c_contiguous
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view[0, 0] = 5
    snapshot = c.motor
    c.set_motor_point(1, 2, (7.5, -1))
    assert c.motor[5].tolist() == [7.5, -1]
    assert snapshot[5].tolist() == [0, 0]  # views are snapshots


def test_new_calibrator():
    c = motorcal.Calibrator()
    assert c.index == -1
    assert c.shape == (0, 0)
    assert c.design.shape == (0, 2) and c.motor.shape == (0, 2)
    assert c.failed_cells == []
    assert motorcal.Calibrator(index=42).index == 42


def test_records_stay_until_the_next_calculate():
    c = unit_cell()
    c.set_motor([[0, 0], [1, 0], [0, 1], [1, 1]])
    assert c.forward([[2, 2]])[0].tolist() == [[1, 1]]  # still the old records
    c.calculate()
    assert c.forward([[2, 2]])[1].tolist() == [False]


@pytest.mark.parametrize("row, column", [(2, 0), (0, 3), (-1, 0), (0, -1), (2**40, 0), (0, 2**40)])
def test_set_motor_point_outside_raises_index_error(row, column):
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[0, 1], columns=[0, 1, 2])
    with pytest.raises(IndexError):
        c.set_motor_point(row, column, (1, 1))
    assert c.motor.tolist() == [[0, 0]] * 6


def grid_with_failed_cell(index=-1):
    """3 x 3 grid at pitch 10 whose cell (1, 0) has two equal motor corners.

    Away from the origin, so that the neighbouring trapezoid (1, 1) does not
    send the origin to infinity.
    """
    c = motorcal.Calibrator(index)
    c.set_design_grid(rows=[100, 110, 120], columns=[100, 110, 120])
    motor = c.design.copy()
    motor[7] = motor[6]
    c.set_motor(motor)
    return c


def test_failed_cells_lists_degenerate_cells():
    c = grid_with_failed_cell()
    assert c.calculate() == 1
    assert c.failed_cells == [(1, 0)]
    assert "(1 failed)" in repr(c)
    # The failed cell keeps the box (0, 0)-(0, 0), which holds no point.
    corrected, found = c.forward([[0.0, 0.0]])
    assert not found[0] and corrected.tolist() == [[0.0, 0.0]]


def around_origin(nan_element):
    """Rows and columns -15, -5, 5, 15; every motor point is its design point
    plus (0.1, 0.1), but one measurement is NaN, so the cells around it fail.
    The origin lies in cell 4, the middle one."""
    axis = [-15, -5, 5, 15]
    c = motorcal.Calibrator()
    c.set_design_grid(rows=axis, columns=axis)
    motor = c.design + 0.1
    motor[nan_element] = np.nan
    c.set_motor(motor)
    c.calculate()
    return c


def _reloaded(c, tmp_path):
    c.save_forward(tmp_path / "f")
    c.save_backward(tmp_path / "b")
    loaded = motorcal.Calibrator()
    loaded.load_forward(tmp_path / "f")
    loaded.load_backward(tmp_path / "b")
    return loaded


# NaN element, direction, point, found, corrected, cell (by hand: a shift of 0.1)
OWN_CELL = [
    (0, "forward", (0, 0), True, (-0.1, -0.1), 4),    # cell 0 failed; the origin's cell holds it
    (0, "backward", (0, 0), True, (0.1, 0.1), 4),
    (0, "forward", (-10, -10), False, (-10, -10), -1),  # in failed cell 0 only
    (5, "forward", (0, 0), False, (0, 0), -1),        # grid point (1, 1): cells 0, 1, 3, 4 fail
    (5, "backward", (0, 0), False, (0, 0), -1),
    (5, "forward", (10.1, 10.1), True, (10, 10), 8),  # far from the failed cells
    (15, "backward", (-10, 10), True, (-9.9, 10.1), 6),
]


@pytest.mark.parametrize("how", ["computed", "reloaded"])
@pytest.mark.parametrize("nan_element, direction, point, found, expected, cell", OWN_CELL)
def test_a_point_is_corrected_by_its_own_cell_or_not_at_all(tmp_path, how, nan_element,
                                                            direction, point, found, expected,
                                                            cell):
    c = around_origin(nan_element)
    if how == "reloaded":
        c = _reloaded(c, tmp_path)
    corrected, got_found, got_cell = getattr(c, direction)(point, return_cell=True)
    assert (got_found, got_cell) == (found, cell)
    np.testing.assert_allclose(corrected, expected, rtol=0, atol=COORD_TOL)
    if not found:
        assert_same_bits(corrected, np.asarray(point, dtype=float))


def test_a_failed_cell_away_from_the_origin_does_not_hold_the_origin():
    c = grid_with_failed_cell()
    c.calculate()
    for direction in ("forward", "backward"):
        assert getattr(c, direction)((0, 0), return_cell=True)[1:] == (False, -1)


@pytest.mark.parametrize("rows, columns", [
    ([0], [0, 1]),
    ([0, 1], []),
    ([[0, 1], [2, 3]], [0, 1]),
    (["a", "b"], [0, 1]),
    ([0, 1], 5),
    ([0, 1j], [0, 1]),
])
def test_set_design_grid_rejects_bad_lists(rows, columns):
    c = unit_cell()
    with pytest.raises(ValueError):
        c.set_design_grid(rows=rows, columns=columns)
    assert c.shape == (2, 2)  # unchanged
    assert c.forward([[1, 1]])[1][0]


def test_calculate_without_cells_raises_and_keeps_records(tmp_path):
    c = unit_cell()
    c.save_forward(tmp_path / "f")
    loaded = motorcal.Calibrator()
    loaded.load_forward(tmp_path / "f")
    with pytest.raises(ValueError, match="2 x 2"):
        loaded.calculate()
    assert loaded.forward([[1, 1]])[1][0]  # the loaded records still correct
    with pytest.raises(ValueError):
        motorcal.Calibrator().calculate()


BAD_POINTS = [
    ("1-D of three", [1.0, 2.0, 3.0]),
    ("three columns", [[1, 2, 3]]),
    ("3-D of three", np.zeros((2, 2, 3))),
    ("scalar", 3.0),
    ("None", None),
    ("ragged", [[1, 2], [3]]),
    ("strings", [["a", "b"]]),
    ("complex", np.ones((2, 2), dtype=complex)),
    ("datetime", np.zeros((2, 2), dtype="datetime64[s]")),
    ("objects that are not numbers", np.array([[object(), object()]], dtype=object)),
    ("dict", {"x": 1}),
]


@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("name, points", BAD_POINTS, ids=[b[0] for b in BAD_POINTS])
def test_bad_points_raise_value_error(direction, name, points):
    with pytest.raises(ValueError):
        getattr(unit_cell(), direction)(points)


BAD_MOTOR_GRIDS = BAD_POINTS + [("one point", [1.0, 2.0]), ("3-D (1, 4, 2)", np.zeros((1, 4, 2)))]


@pytest.mark.parametrize("name, points", BAD_MOTOR_GRIDS, ids=[b[0] for b in BAD_MOTOR_GRIDS])
def test_bad_motor_grid_raises_value_error_and_keeps_grid(name, points):
    c = unit_cell()
    before = c.motor
    with pytest.raises(ValueError):
        c.set_motor(points)
    assert np.array_equal(c.motor, before)


@pytest.mark.parametrize("xy", [(1,), (1, 2, 3), [[1, 2]], "ab", None])
def test_bad_motor_point_raises_value_error(xy):
    with pytest.raises(ValueError):
        unit_cell().set_motor_point(0, 0, xy)


def _layouts(points):
    """The same points in memory layouts and dtypes that need converting."""
    wide = np.zeros((len(points), 5))
    wide[:, 1], wide[:, 3] = points[:, 0], points[:, 1]
    twice = np.repeat(points, 2, axis=0)
    small = np.round(points * 8) / 8  # exact in float32, float16 and as fractions
    return {
        "float64": (points, points),
        "strided columns": (wide[:, 1::2], points),
        "every other row": (twice[::2], points),
        "reversed rows": (points[::-1][::-1], points),
        "Fortran order": (np.asfortranarray(points), points),
        "big-endian": (points.astype(">f8"), points),
        "read-only": (_read_only(points), points),
        "list of lists": (points.tolist(), points),
        "list of tuples": ([tuple(p) for p in points], points),
        "float32": (small.astype(np.float32), small),
        "float16": (small.astype(np.float16), small),
        "longdouble": (small.astype(np.longdouble), small),
        "int64": (np.round(points).astype(np.int64), np.round(points)),
        "uint8": (np.round(points).astype(np.uint8), np.round(points)),
        "int list": (np.round(points).astype(int).tolist(), np.round(points)),
        "fractions": (np.array([[fractions.Fraction(v) for v in p] for p in small], dtype=object),
                      small),
    }


def _read_only(points):
    a = points.copy()
    a.setflags(write=False)
    return a


LAYOUT_NAMES = list(_layouts(np.zeros((1, 2))))


@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("layout", LAYOUT_NAMES)
def test_any_layout_and_dtype_corrects_like_float64(stage, direction, layout):
    points = stage.queries[:500] * 0.9 + 3  # inside values that are representable as uint8
    points = np.clip(points, 0, 255)
    given, as_float64 = _layouts(points)[layout]
    before = copy.deepcopy(given)
    corrected, found = getattr(stage.calibrator, direction)(given)
    expected, expected_found = getattr(stage.calibrator, direction)(
        np.ascontiguousarray(as_float64, dtype=np.float64))
    assert corrected.dtype == np.float64 and corrected.flags.c_contiguous
    assert corrected.flags.writeable and corrected.flags.owndata
    assert_same_bits(corrected, expected)
    assert np.array_equal(found, expected_found)
    # The input is left exactly as it was and shares nothing with the result.
    if isinstance(given, np.ndarray):
        assert given.dtype == before.dtype
        assert np.array_equal(given, before)
        assert not np.shares_memory(given, corrected)
    else:
        assert given == before
    assert found.any()


def test_empty_input():
    corrected, found = unit_cell().forward(np.empty((0, 2)))
    assert corrected.shape == (0, 2) and corrected.dtype == np.float64
    assert found.shape == (0,) and found.dtype == np.bool_


def test_uncalibrated_leaves_points_unchanged():
    points = np.array([[0.0, 0.0], [1.5, -2.5]])
    corrected, found = motorcal.Calibrator().backward(points)
    assert_same_bits(corrected, points)
    assert not found.any()


def _state(c):
    return (c.index, c.shape, c.design.tobytes(), c.motor.tobytes(), c.failed_cells)


def _loaded_results_only(tmp_path):
    c = motorcal.Calibrator(3)
    unit_cell().save_forward(tmp_path / "f")
    c.load_forward(tmp_path / "f")
    return c


def _one_row_from_file(tmp_path):
    (tmp_path / "g").write_text("ROW_COUNT,1\nCOL_COUNT,3\n1,2\n3,4\n5,6\n")
    c = motorcal.Calibrator(4)
    c.load_motor(tmp_path / "g")
    return c


def _with_failed_cell(tmp_path):
    c = grid_with_failed_cell(5)
    c.calculate()
    return c


STATES = {
    "empty": lambda tmp: motorcal.Calibrator(),
    "grid only": lambda tmp: _built([0, 1, 2], [5, 6]),
    "calibrated": lambda tmp: unit_cell(),
    "failed cell": _with_failed_cell,
    "results loaded, no grid": _loaded_results_only,
    "one-row counts from a file": _one_row_from_file,
}


def _built(rows, columns):
    c = motorcal.Calibrator(1)
    c.set_design_grid(rows=rows, columns=columns)
    return c


COPIES = {
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle protocol {p}": (lambda c, p=p: pickle.loads(pickle.dumps(c, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("state", STATES)
def test_copies_hold_the_same_and_are_independent(tmp_path, how, state):
    original = STATES[state](tmp_path)
    duplicate = COPIES[how](original)
    assert type(duplicate) is motorcal.Calibrator and duplicate is not original
    assert _state(duplicate) == _state(original)
    assert repr(duplicate) == repr(original)
    probe = np.array([[0.0, 0.0], [0.5, 0.25], [1, 1], [15, 5]])
    for direction in ("forward", "backward"):
        a = getattr(original, direction)(probe)
        b = getattr(duplicate, direction)(probe)
        assert_same_bits(b[0], a[0])
        assert np.array_equal(b[1], a[1])
    # Changing the copy leaves the original alone.
    before = _state(original)
    duplicate.reset()
    duplicate.set_design_grid(rows=[0, 1], columns=[0, 1])
    duplicate.set_motor_point(0, 0, (9, 9))
    assert _state(original) == before


@pytest.mark.parametrize("state", [
    (99, 0, 0, 0, np.zeros((0, 2)), np.zeros((0, 2)), np.zeros((0, 21)), np.zeros((0, 21))),
    (1, 0, 0, 0, [[1, 2, 3]], np.zeros((0, 2)), np.zeros((0, 21)), np.zeros((0, 21))),
    (1, 0, 0, 0, np.zeros((0, 2)), np.zeros((0, 2)), np.zeros((2, 20)), np.zeros((0, 21))),
    (1, 0, 0),
])
def test_unpickling_rejects_foreign_state(state):
    c = motorcal.Calibrator.__new__(motorcal.Calibrator)  # as pickle does
    with pytest.raises(ValueError):
        c.__setstate__(state)


def test_check_pair_tells_one_calibration_from_a_torn_pair(tmp_path):
    a = _built([0, 1, 2, 3], [0, 1, 2])
    a.set_motor(a.design)
    a.set_motor_point(1, 1, (1.0005, 0.999))
    a.calculate()
    assert a.check_pair() == 6
    b = _built([0, 1, 2, 3], [0, 1, 2])
    b.set_motor(b.design)
    b.set_motor_point(1, 1, (1.0004, 0.999))
    b.calculate()
    b.save_backward(tmp_path / "b.cal")
    a.load_backward(tmp_path / "b.cal")  # the other calibration's backward records
    with pytest.raises(ValueError, match="^not one calibration: record 0: the backward"):
        a.check_pair()
    c = _built([0, 1, 2], [0, 1, 2])
    c.set_motor(c.design)
    c.calculate()
    c.load_backward(tmp_path / "b.cal")
    with pytest.raises(ValueError, match="4 forward and 6 backward records"):
        c.check_pair()


def test_repr_says_what_it_holds():
    c = _built([0, 1, 2], [0, 1, 2, 3])
    text = repr(c)
    assert re.search(r"index=1\b", text)
    assert "shape=(3, 4)" in text
    assert "design=12 points" in text and "motor=12 points" in text
    assert "forward=0 cells" in text
    c.calculate()
    assert "forward=6 cells" in repr(c) and "backward=6 cells" in repr(c)


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", motorcal.__version__)


def _run_threads(targets):
    errors = []
    barrier = threading.Barrier(len(targets))

    def wrap(fn):
        def run():
            try:
                barrier.wait()
                fn()
            except BaseException as exc:  # reported in the main thread
                errors.append(exc)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def _big_queries(stage, repeat=50):
    return np.tile(stage.queries, (repeat, 1))


def test_two_threads_with_distinct_calibrators(stage, other_stage):
    work = [(s.calibrator, _big_queries(s)) for s in (stage, other_stage)]
    expected = [[c.forward(q), c.backward(q)] for c, q in work]
    results = [[], []]

    def job(k):
        c, q = work[k]
        for _ in range(5):
            results[k].append((c.forward(q), c.backward(q)))

    _run_threads([lambda: job(0), lambda: job(1)])
    for k in range(2):
        assert len(results[k]) == 5
        for forward, backward in results[k]:
            for got, want in ((forward, expected[k][0]), (backward, expected[k][1])):
                assert_same_bits(got[0], want[0])
                assert np.array_equal(got[1], want[1])


def test_threads_share_one_calibrator_for_correction(stage):
    queries = _big_queries(stage, 20)
    expected = stage.calibrator.forward(queries)
    results = []
    _run_threads([lambda: results.append(stage.calibrator.forward(queries))] * 4)
    assert len(results) == 4
    for got in results:
        assert_same_bits(got[0], expected[0])


def test_changes_wait_for_running_corrections(stage, other_stage):
    """A calibrator recalibrated while another thread corrects with it: every
    correction sees one whole calibration, never a mixture."""
    c = motorcal.Calibrator()
    c.set_design_grid(rows=stage.rows, columns=stage.columns)
    grids = [stage.motor, stage.motor + 0.25]
    queries = _big_queries(stage, 10)
    expected = []
    for motor in grids:
        c.set_motor(motor)
        c.calculate()
        expected.append(c.forward(queries)[0])
    seen = []
    done = threading.Event()

    def correct():
        while not done.is_set() or len(seen) < 3:
            seen.append(c.forward(queries)[0])

    def recalibrate():
        try:
            for k in range(20):
                c.set_motor(grids[k % 2])
                c.calculate()
        finally:
            done.set()

    _run_threads([correct, recalibrate])
    for got in seen:
        assert any(np.array_equal(got, want, equal_nan=True) for want in expected)


def test_cell_numbers_match_the_records_that_corrected(stage):
    """Cell numbers asked for while another thread recalibrates between two
    grids whose cells differ: each answer's cells belong to the same records
    as its corrected points, never to the other calibration's."""
    c = motorcal.Calibrator()
    c.set_design_grid(rows=stage.rows, columns=stage.columns)
    shifted = stage.motor + [PITCH / 2, 0]  # half a cell along x: other cells
    queries = _big_queries(stage, 4)
    expected = []
    for motor in (stage.motor, shifted):
        c.set_motor(motor)
        c.calculate()
        expected.append(c.forward(queries, return_cell=True))
    assert not np.array_equal(expected[0][2], expected[1][2])
    seen = []
    done = threading.Event()

    def correct():
        while not done.is_set() or len(seen) < 3:
            seen.append(c.forward(queries, return_cell=True))

    def recalibrate():
        try:
            for k in range(20):
                c.set_motor((stage.motor, shifted)[k % 2])
                c.calculate()
        finally:
            done.set()

    _run_threads([correct, recalibrate])
    for got in seen:
        assert any(np.array_equal(got[0], want[0], equal_nan=True)
                   and np.array_equal(got[2], want[2]) for want in expected)
