"""perspective_transform(), three_point(), LineResult and Calculator."""

import copy
import math
import pickle

import numpy as np
import pytest

import motorcal

COEFF_TOL = 1e-12  # absolute; expected matrices are exact fractions
ANGLE_TOL = 1e-15  # radians

SQUARE = [(0, 0), (1, 0), (0, 1), (1, 1)]

# src, dst, expected matrix (worked out by hand)
TRANSFORMS = {
    "identity": (SQUARE, SQUARE, [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    "shift": ([(1, 2), (11, 2), (1, 12), (11, 12)], [(0, 0), (10, 0), (0, 10), (10, 10)],
              [[1, 0, -1], [0, 1, -2], [0, 0, 1]]),
    "corner pulled out": (SQUARE, [(0, 0), (1, 0), (0, 1), (2, 2)],
                          [[2 / 3, 0, 0], [0, 2 / 3, 0], [-1 / 3, -1 / 3, 1]]),
    "corner pulled in": ([(0, 0), (1, 0), (0, 1), (2, 2)], SQUARE,
                         [[1.5, 0, 0], [0, 1.5, 0], [0.5, 0.5, 1]]),
}


@pytest.mark.parametrize("name", TRANSFORMS)
def test_perspective_transform(name):
    src, dst, expected = TRANSFORMS[name]
    h = motorcal.perspective_transform(np.array(src, dtype=np.int32), dst)
    assert h.shape == (3, 3) and h.dtype == np.float64 and h.flags.c_contiguous
    assert h[2, 2] == 1.0
    np.testing.assert_allclose(h, expected, rtol=0, atol=COEFF_TOL)
    # It carries every source point onto its destination.
    v = np.column_stack([np.asarray(src, float), np.ones(4)]) @ h.T
    np.testing.assert_allclose(v[:, :2] / v[:, 2:], dst, rtol=0, atol=COEFF_TOL)


DEGENERATE = {
    "coincident source points": ([(0, 0), (0, 0), (0, 1), (1, 1)], SQUARE),
    "collinear source points": ([(0, 0), (1, 0), (2, 0), (1, 1)], SQUARE),
    "all destinations equal": (SQUARE, [(3, 3)] * 4),
    "NaN": ([(0, 0), (1, 0), (0, np.nan), (1, 1)], SQUARE),
    "infinity": ([(0, 0), (1, 0), (0, 1), (np.inf, 1)], SQUARE),
    "origin sent to infinity": ([(1, 0), (2, 0), (1, 1), (2, 2)], [(1, 0), (2, 0), (1, 1), (2, 1)]),
}


@pytest.mark.parametrize("name", DEGENERATE)
def test_degenerate_transform_raises_value_error(name):
    src, dst = DEGENERATE[name]
    with pytest.raises(ValueError, match="no unique perspective transform"):
        motorcal.perspective_transform(src, dst)


@pytest.mark.parametrize("src, dst", [
    (SQUARE[:3], SQUARE),
    (SQUARE + [(2, 2)], SQUARE),
    (SQUARE, np.zeros((4, 3))),
    (SQUARE, "abcd"),
    (np.zeros(8), SQUARE),
])
def test_transform_shape_errors(src, dst):
    with pytest.raises(ValueError):
        motorcal.perspective_transform(src, dst)


NAN = float("nan")
INF = float("inf")

# p0, p1, p2, expected (slope1, intercept1, slope2, intercept2, delta_y, reserved, line_angle):
# each from its formula by hand.
LINES = {
    "ordinary": ((1, 2), (3, 3), (4, 7), (0.5, 1.5, 4, -9, -1, 0, math.atan(-3.5 / 3))),
    "turned by -45 degrees": ((0, 0), (1, 0), (2, 1), (0, 0, 1, -1, 0, 0, -math.pi / 4)),
    "perpendicular": ((0, 0), (1, 1), (2, 0), (1, 0, -1, 2, -1, 0, math.pi / 2)),
    "collinear": ((0, 0), (1, 2), (3, 6), (2, 0, 2, 0, -2, 0, 0)),
    "vertical first line": ((0, 0), (0, 1), (1, 1), (INF, NAN, 0, 1, -1, 0, NAN)),
}


def _assert_lines(result, expected):
    assert isinstance(result, motorcal.LineResult)
    for field, got, want in zip(result._fields, result, expected):
        tol = ANGLE_TOL if field == "line_angle" else COEFF_TOL
        if math.isnan(want):
            assert math.isnan(got), field
        elif math.isinf(want):
            assert got == want, field
        else:
            assert got == pytest.approx(want, abs=tol), field


@pytest.mark.parametrize("name", LINES)
def test_three_point(name):
    p0, p1, p2, expected = LINES[name]
    _assert_lines(motorcal.three_point(p0, p1, p2), expected)


@pytest.mark.parametrize("name", LINES)
def test_calculator_matches_three_point(name):
    p0, p1, p2, expected = LINES[name]
    calc = motorcal.Calculator(3)
    calc.set_design(np.zeros((3, 2)))  # required by the calculator, never read
    calc.set_motor([p0, p1, p2])
    _assert_lines(calc.calculate(), expected)
    _assert_lines(calc.result, expected)


def test_line_result_is_a_named_tuple():
    r = motorcal.three_point((1, 2), (3, 3), (4, 7))
    assert r._fields == ("slope1", "intercept1", "slope2", "intercept2", "delta_y", "reserved",
                         "line_angle")
    assert r.slope1 == r[0] == 0.5
    assert pickle.loads(pickle.dumps(r)) == r
    assert "Slope" in motorcal.LineResult.slope1.__doc__


@pytest.mark.parametrize("args", [((1,), (2, 3), (4, 5)), ((1, 2), (3, 4), "ab"),
                                  ((1, 2), (3, 4), (5, 6, 7)), ((1, 2), None, (3, 4))])
def test_three_point_bad_points(args):
    with pytest.raises(ValueError):
        motorcal.three_point(*args)


@pytest.mark.parametrize("design, motor", [(2, 3), (4, 3), (3, 2), (3, 5), (0, 0)])
def test_calculator_needs_three_points_and_keeps_result(design, motor):
    calc = motorcal.Calculator()
    calc.set_design(np.zeros((3, 2)))
    calc.set_motor([(1, 2), (3, 3), (4, 7)])
    first = calc.calculate()
    calc.set_design(np.zeros((design, 2)))
    calc.set_motor(np.ones((motor, 2)))
    with pytest.raises(ValueError, match="exactly 3"):
        calc.calculate()
    assert calc.result == first


def test_calculator_state_copy_and_reset():
    calc = motorcal.Calculator(9)
    assert calc.index == 9
    assert calc.result == (0,) * 7
    assert calc.design.shape == (0, 2) and calc.motor.shape == (0, 2)
    calc.set_design(np.zeros((3, 2)))
    calc.set_motor([(1, 2), (3, 3), (4, 7)])
    calc.calculate()
    for duplicate in (copy.copy(calc), copy.deepcopy(calc)):
        assert duplicate.index == 9 and duplicate.result == calc.result
        duplicate.set_motor([(0, 0), (1, 0), (2, 1)])
        duplicate.calculate()
        assert calc.motor.tolist() == [[1, 2], [3, 3], [4, 7]]
        assert calc.result.slope1 == 0.5
    assert not calc.motor.flags.writeable
    assert "index=9" in repr(calc)
    calc.reset()
    assert calc.result == (0,) * 7 and calc.motor.shape == (0, 2) and calc.index == 9
