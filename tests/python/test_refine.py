"""Refinement (fit(..., refine=K)) judged against the truth of synthetic
plates at random points between the nodes: the unrefined calibration, a
tensor cubic spline through the same nodes and scipy's smoothing spline
given the true noise as the yardsticks."""

import numpy as np
import pytest
from scipy.interpolate import RectBivariateSpline

import motorcal

SEED = 20270104  # fixed
PITCH = 5000.0  # um
ROWS, COLUMNS = 25, 31
X = np.arange(COLUMNS) * PITCH
Y = np.arange(ROWS) * PITCH
DESIGN = np.stack(np.meshgrid(X, Y), axis=-1)  # (rows, columns, 2)


def stage(design, period=0.0, lead=0.0, bow=3.0):
    """Where the stage puts design points (um): scale, shear, a bow of `bow` um at the
    edges and a lead-screw error of `lead` um and `period` pitches in x along x and,
    at two thirds of it, in y along y."""
    x, y = design[..., 0], design[..., 1]
    u, v = x / X[-1] - 0.5, y / Y[-1] - 0.5
    mx = x * (1 + 12e-6) + 15e-6 * y + 4 * bow * v * v + 1.5 * bow * u ** 3
    my = y * (1 - 7e-6) + 4 * bow * u * u - bow * u * v
    if lead:
        mx = mx + lead * np.sin(2 * np.pi * x / (period * PITCH) + 0.3)
        my = my + 0.6 * lead * np.sin(2 * np.pi * y / (period * PITCH) + 1.1)
    return np.stack([mx, my], axis=-1)


def random_points(count=6000, seed=SEED):
    """Design points spread at random over the plate, off its border."""
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(0.01 * PITCH, X[-1] - 0.01 * PITCH, count),
                            rng.uniform(0.01 * PITCH, Y[-1] - 0.01 * PITCH, count)])


def calibrator(design, motor):
    """A calibrator of any (rows, columns, 2) design and motor grids."""
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=design[:, 0, 1], columns=design[0, :, 0])
    cal.set_motor(motor)
    assert cal.calculate() == 0
    return cal


def backward_rms(cal, truth, points):
    """RMS distance of the backward correction from where the stage puts the points."""
    motor, found = cal.backward(points)
    assert found.all()
    return float(np.sqrt(np.mean(np.sum((motor - truth(points)) ** 2, axis=-1))))


def spline_rms(splines, truth, points):
    """RMS distance of two per-coordinate splines of the deviation from the truth."""
    model = np.column_stack([s.ev(points[:, 1], points[:, 0]) for s in splines]) + points
    return float(np.sqrt(np.mean(np.sum((model - truth(points)) ** 2, axis=-1))))


def deviation_splines(motor, s=0.0):
    """scipy's tensor cubic splines of motor - design, one per coordinate."""
    return [RectBivariateSpline(Y, X, motor[..., c] - DESIGN[..., c], kx=3, ky=3, s=s)
            for c in range(2)]


def sampled(splines, design):
    """The splines' motor grid on a (rows, columns, 2) design."""
    return np.stack([s.ev(design[..., 1], design[..., 0]) for s in splines], axis=-1) + design


# ---------------------------------------------------------------------------
# Noise-free plates


@pytest.mark.parametrize("period, lead, ratio_unrefined", [
    (3.0, 0.5, 0.4), (4.0, 0.5, 0.4), (5.0, 0.5, 0.4), (None, 0.0, 0.2)])
def test_noise_free_refine_4_follows_a_tensor_cubic(period, lead, ratio_unrefined):
    def truth(p):
        return stage(p, period or 1.0, lead)
    nodes = truth(DESIGN)
    points = random_points()
    unrefined = motorcal.fit(x=X, y=Y, motor=nodes)
    refined = motorcal.fit(x=X, y=Y, motor=nodes, refine=4)
    assert refined.fitted.shape == (4 * (ROWS - 1) + 1, 4 * (COLUMNS - 1) + 1, 2)
    assert refined.design.shape == refined.fitted.shape
    e_unrefined = backward_rms(calibrator(DESIGN, unrefined.fitted), truth, points)
    e_refined = backward_rms(calibrator(refined.design, refined.fitted), truth, points)
    e_cubic = spline_rms(deviation_splines(nodes), truth, points)
    assert e_refined <= ratio_unrefined * e_unrefined, (e_refined, e_unrefined)
    if lead:
        assert e_refined <= 1.15 * e_cubic, (e_refined, e_cubic)


@pytest.mark.parametrize("rows, columns, period", [
    (41, 41, 5.0), (41, 25, 5.0), (41, 41, 3.0), (21, 35, 3.0)])
def test_noise_free_refine_4_follows_a_tensor_cubic_on_other_plates(rows, columns, period):
    """Long periods on large plates, where the cubic is close already, and
    short periods, where the border cells are the hardest to follow."""
    x, y = np.arange(columns) * PITCH, np.arange(rows) * PITCH
    design = np.stack(np.meshgrid(x, y), axis=-1)

    def truth(p):
        u, v = p[..., 0] / x[-1] - 0.5, p[..., 1] / y[-1] - 0.5
        mx = p[..., 0] * (1 + 12e-6) + 15e-6 * p[..., 1] + 12 * v * v + 4.5 * u ** 3
        my = p[..., 1] * (1 - 7e-6) + 12 * u * u - 3 * u * v
        mx = mx + 0.5 * np.sin(2 * np.pi * p[..., 0] / (period * PITCH) + 0.3)
        my = my + 0.3 * np.sin(2 * np.pi * p[..., 1] / (period * PITCH) + 1.1)
        return np.stack([mx, my], axis=-1)
    nodes = truth(design)
    rng = np.random.default_rng(SEED + rows + columns)
    points = np.column_stack([rng.uniform(0.01 * PITCH, x[-1] - 0.01 * PITCH, 6000),
                              rng.uniform(0.01 * PITCH, y[-1] - 0.01 * PITCH, 6000)])
    refined = motorcal.fit(x=x, y=y, motor=nodes, refine=4)
    e_refined = backward_rms(calibrator(refined.design, refined.fitted), truth, points)
    cubic = [RectBivariateSpline(y, x, nodes[..., c] - design[..., c], kx=3, ky=3, s=0.0)
             for c in range(2)]
    e_cubic = spline_rms(cubic, truth, points)
    assert e_refined <= 1.15 * e_cubic, (e_refined, e_cubic)


# ---------------------------------------------------------------------------
# Noisy plates (0.2 um), the lead-screw error 1.5 um: what the cells miss
# between the nodes outweighs the noise the fit leaves.

SIGMA = 0.2


@pytest.mark.parametrize("period, lead", [(3.0, 1.5), (4.0, 1.5), (5.0, 1.5), (None, 0.0)])
def test_noisy_refine_4_against_the_unrefined_fit_and_an_oracle_spline(period, lead):
    def truth(p):
        return stage(p, period or 1.0, lead)
    rng = np.random.default_rng(SEED + int(10 * (period or 0)))
    measured = truth(DESIGN) + rng.normal(0.0, SIGMA, DESIGN.shape)
    points = random_points()
    unrefined = motorcal.fit(x=X, y=Y, motor=measured)
    refined = motorcal.fit(x=X, y=Y, motor=measured, refine=4)
    e_unrefined = backward_rms(calibrator(DESIGN, unrefined.fitted), truth, points)
    e_refined = backward_rms(calibrator(refined.design, refined.fitted), truth, points)
    # scipy's smoothing spline told the true noise (s = n sigma^2), sampled
    # on the same refined grid and calibrated.
    oracle = deviation_splines(measured, s=ROWS * COLUMNS * SIGMA ** 2)
    e_oracle = backward_rms(calibrator(refined.design, sampled(oracle, refined.design)), truth,
                            points)
    if lead:
        assert e_refined <= 0.6 * e_unrefined, (e_refined, e_unrefined)
        assert e_refined <= 0.6 * e_oracle, (e_refined, e_oracle)
    else:
        assert e_refined <= 1.05 * e_unrefined, (e_refined, e_unrefined)
        assert e_refined <= e_oracle, (e_refined, e_oracle)


def test_between_nodes_is_the_gap_that_refine_8_closes():
    def truth(p):
        return stage(p, 3.0, 1.5)
    rng = np.random.default_rng(SEED + 1)
    measured = truth(DESIGN) + rng.normal(0.0, SIGMA, DESIGN.shape)
    points = random_points()
    coarse = calibrator(DESIGN, motorcal.fit(x=X, y=Y, motor=measured).fitted)
    fine_fit = motorcal.fit(x=X, y=Y, motor=measured, refine=8)
    fine = calibrator(fine_fit.design, fine_fit.fitted)
    gap = float(np.sqrt(np.mean(np.sum((coarse.backward(points)[0] - fine.backward(points)[0])
                                       ** 2, axis=-1))))
    between = motorcal.fit(x=X, y=Y, motor=measured).as_dict()["between_nodes"]
    assert set(between) == {"rms", "max"}
    assert abs(between["rms"] - gap) <= 0.3 * gap, (between, gap)
    assert between["max"] >= between["rms"]


def test_quarter_pitch_table_from_refine_4_keeps_the_calibrations_accuracy():
    def truth(p):
        return stage(p, 4.0, 0.5)
    nodes = truth(DESIGN)
    r = motorcal.fit(x=X, y=Y, motor=nodes, refine=4)
    cal = calibrator(r.design, r.fitted)
    # Backward table at a quarter pitch: design node -> motor correction.
    tx, ty, dx, dy = cal.table(step=PITCH / 4, origin=(0.0, 0.0),
                               count=(4 * (COLUMNS - 1) + 1, 4 * (ROWS - 1) + 1))
    points = random_points(4000, SEED + 7)
    # Bilinear within the table's cells.
    u, v = points[:, 0] / (PITCH / 4), points[:, 1] / (PITCH / 4)
    j, i = np.minimum(u.astype(int), tx.shape[1] - 2), np.minimum(v.astype(int), tx.shape[0] - 2)
    a, b = u - j, v - i

    def bilinear(t):
        return ((1 - b) * ((1 - a) * t[i, j] + a * t[i, j + 1]) +
                b * ((1 - a) * t[i + 1, j] + a * t[i + 1, j + 1]))
    table_motor = points + np.column_stack([bilinear(dx), bilinear(dy)])
    e_table = float(np.sqrt(np.mean(np.sum((table_motor - truth(points)) ** 2, axis=-1))))
    e_cal = backward_rms(cal, truth, points)
    assert e_table <= 1.15 * e_cal, (e_table, e_cal)


# ---------------------------------------------------------------------------
# Arguments


def test_refine_arguments():
    nodes = stage(DESIGN)
    with pytest.raises(ValueError, match="refine: expected a whole number >= 1"):
        motorcal.fit(x=X, y=Y, motor=nodes, refine=0)
    with pytest.raises(ValueError, match="refined grid would hold more than 2147483647"):
        motorcal.fit(x=X, y=Y, motor=nodes, refine=2 ** 30)
    with pytest.raises(ValueError, match="needs fit=True"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=nodes, refine=2)
    r = motorcal.fit(x=X, y=Y, motor=nodes, refine=1)
    assert r.fitted.shape == (ROWS, COLUMNS, 2)
    np.testing.assert_array_equal(r.design, DESIGN)
    # Nodes of the refined grid are the fitted nodes, bit for bit.
    r3 = motorcal.fit(x=X, y=Y, motor=nodes, refine=3)
    np.testing.assert_array_equal(r3.fitted[::3, ::3], r.fitted)
    np.testing.assert_array_equal(r3.design[::3, ::3], DESIGN)
