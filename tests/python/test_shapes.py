"""What numpy users pass: grids in either shape, keyword-only axes, single
points, any leading shape, cell numbers, threads and the call syntax."""

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits

X = np.array([0.0, 10.0, 20.0, 30.0, 40.0])  # columns
Y = np.array([0.0, 5.0, 10.0])               # rows


def motor_grid():
    """The 3 x 5 design grid (rows, columns, 2), measured with a smooth distortion."""
    gx, gy = np.meshgrid(X, Y)
    return np.stack([gx * 1.002 + 0.01 * gy + 0.05, gy * 0.999 - 0.003 * gx + 0.02], axis=-1)


@pytest.fixture
def grid():
    return motorcal.Calibrator.from_grid(x=X, y=Y, motor=motor_grid())


# ---------------------------------------------------------------------------
# Grids: counts, shapes, axes

@pytest.mark.parametrize("points, message", [
    (np.zeros((14, 2)), r"14 motor points for the 3 x 5 grid, which needs 15"),
    (np.zeros((16, 2)), r"16 motor points for the 3 x 5 grid, which needs 15"),
    (np.zeros((0, 2)), r"0 motor points for the 3 x 5 grid, which needs 15"),
    (np.zeros((5, 3, 2)), r"\(5, 3, 2\) for the 3 x 5 grid, which needs \(3, 5, 2\)"),
    (np.zeros((3, 4, 2)), r"\(3, 4, 2\) for the 3 x 5 grid"),
    (np.zeros(30), r"expected shape \(n, 2\) or \(rows, columns, 2\), got \(30,\)"),
    (np.zeros((15, 3)), r"got \(15, 3\)"),
    (np.zeros((1, 3, 5, 2)), r"got \(1, 3, 5, 2\)"),
], ids=["one short", "one extra", "empty", "axes swapped", "one column short", "flat",
        "three columns", "4-D"])
def test_set_motor_refuses_points_that_do_not_fit(grid, points, message):
    before = grid.motor
    records = grid.forward_records.coefficients
    with pytest.raises(ValueError, match=message):
        grid.set_motor(points)
    assert np.array_equal(grid.motor, before)
    assert np.array_equal(grid.forward_records.coefficients, records)


def test_set_motor_without_a_grid_names_the_empty_grid():
    with pytest.raises(ValueError, match=r"4 motor points for the 0 x 0 grid, which needs 0"):
        motorcal.Calibrator().set_motor(np.zeros((4, 2)))


def test_grid_shaped_and_flat_motor_points_are_the_same(grid):
    flat = motorcal.Calibrator()
    flat.set_design_grid(rows=Y, columns=X)
    flat.set_motor(motor_grid().reshape(-1, 2))
    flat.calculate()
    assert_same_bits(grid.motor, flat.motor)
    assert_same_bits(grid.motor_grid, motor_grid())
    assert_same_bits(grid.forward_records.coefficients, flat.forward_records.coefficients)
    # design_grid[i, j] is grid point (i, j) = (x[j], y[i]).
    gx, gy = np.meshgrid(X, Y)
    assert_same_bits(grid.design_grid, np.stack([gx, gy], axis=-1))
    for view in (grid.design_grid, grid.motor_grid):
        assert view.shape == (3, 5, 2) and not view.flags.writeable


def test_grid_views_refuse_a_grid_that_does_not_fit_its_counts(tmp_path, grid):
    (tmp_path / "g").write_text("ROW_COUNT,2\nCOL_COUNT,2\n0,0\n1,0\n0,1\n1,1\n")
    grid.load_design(tmp_path / "g")  # counts 2 x 2, motor grid keeps 15 points
    assert grid.design_grid.shape == (2, 2, 2)
    with pytest.raises(ValueError, match="motor grid holds 15 points, not 2 x 2"):
        grid.motor_grid
    assert motorcal.Calibrator().motor_grid.shape == (0, 0, 2)


def test_swapped_axes_are_refused_with_a_hint():
    """x pitch 10, y pitch 5 on 3 x 3: given as (x, y) the axes swap silently."""
    x, y = [0, 10, 20], [0, 5, 10]
    c = motorcal.Calibrator()
    with pytest.raises(TypeError, match=r"keyword only.*rows=y_values, columns=x_values"):
        c.set_design_grid(x, y)
    assert c.shape == (0, 0)
    c.set_design_grid(columns=x, rows=y)
    assert c.design_grid[0, 1].tolist() == [10, 0] and c.design_grid[1, 0].tolist() == [0, 5]


@pytest.mark.parametrize("args, kwargs, message", [
    (([0, 1],), {"columns": [0, 1]}, "keyword only"),
    ((), {"rows": [0, 1]}, "missing keyword argument 'columns'"),
    ((), {"columns": [0, 1]}, "missing keyword argument 'rows'"),
    ((), {"rows": [0, 1], "columns": [0, 1], "x": [0, 1]}, "unexpected keyword argument 'x'"),
])
def test_set_design_grid_arguments(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        motorcal.Calibrator().set_design_grid(*args, **kwargs)


def test_from_grid_is_the_steps_in_one_call():
    motor = motor_grid()
    motor[0, 0] = np.nan  # cell (0, 0) fails
    c = motorcal.Calibrator.from_grid(x=X, y=Y, motor=motor, index=7)
    steps = motorcal.Calibrator(7)
    steps.set_design_grid(rows=Y, columns=X)
    steps.set_motor(motor.reshape(-1, 2))
    assert steps.calculate() == 1
    assert c.failed_cells == steps.failed_cells == [(0, 0)]
    assert repr(c) == repr(steps)
    for direction in ("forward_records", "backward_records"):
        for field in ("coefficients", "box", "region"):
            assert_same_bits(getattr(getattr(c, direction), field),
                             getattr(getattr(steps, direction), field))


@pytest.mark.parametrize("call, error", [
    (lambda: motorcal.Calibrator.from_grid(X, Y, motor_grid()), TypeError),
    (lambda: motorcal.Calibrator.from_grid(x=Y, y=X, motor=motor_grid()), ValueError),
    (lambda: motorcal.Calibrator.from_grid(x=X, y=Y, motor=motor_grid()[:2]), ValueError),
    (lambda: motorcal.Calibrator.from_grid(x=X[:1], y=Y, motor=np.zeros((3, 1, 2))), ValueError),
], ids=["positional", "x and y swapped", "too few motor rows", "one column"])
def test_from_grid_refuses_what_does_not_fit(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# Points: single, any leading shape

@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("point", [(12.0, 3.0), [12, 3], np.array([12, 3], dtype=np.float32),
                                   (500.0, 3.0), (np.nan, 3.0)],
                         ids=["tuple", "int list", "float32", "outside", "NaN"])
def test_single_point_gives_a_point_and_python_scalars(grid, direction, point):
    correct = getattr(grid, direction)
    corrected, found = correct(point)
    batch, batch_found = correct(np.array([point], dtype=np.float64))
    assert corrected.shape == (2,) and corrected.dtype == np.float64
    assert type(found) is bool and found == batch_found[0]
    assert_same_bits(corrected, batch[0])
    corrected, found, cell = correct(point, return_cell=True)
    assert type(found) is bool and type(cell) is int
    assert (cell == -1) == (not found)


@pytest.mark.parametrize("shape", [(0, 2), (7, 2), (1, 1, 2), (3, 4, 2), (2, 3, 4, 2), (0, 3, 2)])
@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_leading_shape_is_kept(grid, shape, direction):
    rng = np.random.default_rng(5)
    points = rng.uniform(-5, 45, size=shape)
    correct = getattr(grid, direction)
    corrected, found, cell = correct(points, return_cell=True)
    assert corrected.shape == shape and found.shape == cell.shape == shape[:-1]
    assert found.dtype == np.bool_ and cell.dtype == np.int64
    flat, flat_found, flat_cell = correct(points.reshape(-1, 2), return_cell=True)
    assert_same_bits(corrected.reshape(-1, 2), flat)
    assert np.array_equal(found.ravel(), flat_found)
    assert np.array_equal(cell.ravel(), flat_cell)


@pytest.mark.parametrize("points", [3.0, [1.0, 2.0, 3.0], np.zeros((4, 3)), np.zeros((2, 2, 1)),
                                    np.zeros((0,))],
                         ids=["scalar", "three values", "three columns", "last 1", "empty 1-D"])
def test_points_whose_last_dimension_is_not_two_are_refused(grid, points):
    with pytest.raises(ValueError, match=r"expected shape \(2,\), \(n, 2\) or \(\.\.\., 2\)"):
        grid.forward(points)


# ---------------------------------------------------------------------------
# Cell numbers

def two_cells():
    """2 x 3 grid, design = motor: cell 0 is [0, 1] x [0, 1], cell 1 is [1, 2] x [0, 1]."""
    return motorcal.Calibrator.from_grid(x=[0, 1, 2], y=[0, 1],
                                         motor=[[0, 0], [1, 0], [2, 0], [0, 1], [1, 1], [2, 1]])


# point, cell (lowest-numbered on a shared edge; -1 for none)
CELLS = [
    ((0.5, 0.5), 0),
    ((1.5, 0.5), 1),
    ((1.0, 0.5), 0),   # the shared edge
    ((2.0, 1.0), 1),   # the far corner
    ((2.5, 0.5), -1),
    ((np.nan, 0.5), -1),
]


@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_cell_numbers_on_two_cells(tmp_path, direction):
    points = np.array([p for p, _ in CELLS])
    expected = [cell for _, cell in CELLS]
    c = two_cells()
    assert getattr(c, direction)(points, return_cell=True)[2].tolist() == expected
    # The same from records loaded on their own.
    getattr(c, f"save_{direction}")(tmp_path / "r")
    loaded = motorcal.Calibrator()
    getattr(loaded, f"load_{direction}")(tmp_path / "r")
    assert getattr(loaded, direction)(points, return_cell=True)[2].tolist() == expected


def test_cell_numbers_follow_new_records():
    c = two_cells()
    assert c.forward((1.5, 0.5), return_cell=True)[2] == 1
    c.set_motor([[10, 0], [11, 0], [12, 0], [10, 1], [11, 1], [12, 1]])  # old records still used
    assert c.forward((1.5, 0.5), return_cell=True)[2] == 1
    c.calculate()
    assert c.forward((1.5, 0.5), return_cell=True)[2] == -1
    assert c.forward((10.5, 0.5), return_cell=True)[2] == 0
    c.reset()
    assert c.forward((10.5, 0.5), return_cell=True)[2] == -1


def test_cell_of_an_infinite_point_in_an_infinite_box(tmp_path):
    """Loaded records: a unit box, then one reaching to infinity; (inf, 0.5) lies in the second."""
    lines = ["CALIBRATE_COUNT=2"]
    for k, (lo, hi) in enumerate([((0, 0), (1, 1)), (("-inf", "-inf"), ("inf", "inf"))]):
        lines += [f"CALI_START_POS_X_{k:02d}={lo[0]}", f"CALI_START_POS_Y_{k:02d}={lo[1]}",
                  f"CALI_END_POS_X_{k:02d}={hi[0]}", f"CALI_END_POS_Y_{k:02d}={hi[1]}"]
        lines += [f"CALI_COEFFICIENT_{k:02d}_{j:02d}={v}" for j, v in enumerate([1, 0, 0, 0, 1, 0,
                                                                                 0, 0, 1])]
    (tmp_path / "f").write_text("\n".join(lines) + "\n")
    c = motorcal.Calibrator()
    c.load_forward(tmp_path / "f")
    _, found, cell = c.forward([[np.inf, 0.5], [0.5, 0.5]], return_cell=True)
    assert found.tolist() == [True, True]
    assert cell.tolist() == [1, 0]


def apply_records(records, cells, points):
    """Each point through its record's matrix, as the library writes the formula."""
    h = records.coefficients[cells]
    x, y = points[:, 0], points[:, 1]
    w = (h[:, 2, 0] * x + h[:, 2, 1] * y) + h[:, 2, 2]
    return np.column_stack([((h[:, 0, 0] * x + h[:, 0, 1] * y) + h[:, 0, 2]) / w,
                            ((h[:, 1, 0] * x + h[:, 1, 1] * y) + h[:, 1, 2]) / w])


@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_each_point_is_corrected_by_the_record_named(stage, direction):
    """On a distorted grid whose boxes overlap: the named record's box holds
    the point and its matrix gives the corrected point bit for bit."""
    points = stage.queries
    corrected, found, cell = getattr(stage.calibrator, direction)(points, return_cell=True)
    assert np.array_equal(cell >= 0, found) and found.any() and not found.all()
    records = getattr(stage.calibrator, f"{direction}_records")
    hit = points[found]
    box = records.box[cell[found]]
    assert ((box[:, 0] <= hit) & (hit <= box[:, 1])).all()
    assert_same_bits(apply_records(records, cell[found], hit), corrected[found])
    assert_same_bits(corrected[~found], points[~found])


# ---------------------------------------------------------------------------
# Threads

@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("threads", [2, 3, 4, 7, 64])
def test_threads_give_the_bits_of_one_thread(stage, direction, threads):
    points = np.tile(stage.queries, (23, 1))  # about 100 000 points, not a multiple of 7
    correct = getattr(stage.calibrator, direction)
    one = correct(points, return_cell=True)
    many = correct(points, return_cell=True, threads=threads)
    assert_same_bits(many[0], one[0])
    assert np.array_equal(many[1], one[1]) and np.array_equal(many[2], one[2])
    if direction == "forward":
        assert_same_bits(stage.calibrator(points, threads=threads), one[0])


@pytest.mark.parametrize("threads", [0, -1])
def test_threads_below_one_are_refused(grid, threads):
    with pytest.raises(ValueError, match="threads"):
        grid.forward([[1, 1]], threads=threads)


# ---------------------------------------------------------------------------
# cal(points)

@pytest.mark.parametrize("fill_value", [None, np.nan, 0.0, -1])
def test_call_is_forward_with_a_fill_value(stage, fill_value):
    points = stage.queries
    corrected, found = stage.calibrator.forward(points)
    if fill_value is not None:
        corrected[~found] = fill_value
    got = (stage.calibrator(points) if fill_value is None
           else stage.calibrator(points, fill_value=fill_value))
    assert_same_bits(got, corrected)
    single = stage.calibrator(points[0], fill_value=fill_value)
    assert single.shape == (2,)
    assert_same_bits(single, corrected[0])


def test_call_refuses_a_fill_value_that_is_not_a_number(grid):
    with pytest.raises(ValueError, match="fill_value"):
        grid([[1, 1]], fill_value="none")
