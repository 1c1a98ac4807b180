"""Calibrator.table(): the tool's compensation table, bit for bit, and the
library's batch correction at its nodes."""

import os
import subprocess

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits

X = np.arange(8) * 10.0
Y = np.arange(6) * 10.0


def smooth_motor(gx, gy):
    return np.stack([gx * 1.001 + 2e-3 * gy + 0.3 * np.sin(gy / 20) + 0.05,
                     gy * 0.999 - 1e-3 * gx + 0.2 * np.cos(gx / 30) - 0.04], axis=-1)


@pytest.fixture(scope="module")
def cal():
    gx, gy = np.meshgrid(X, Y)
    c = motorcal.Calibrator.from_grid(x=X, y=Y, motor=smooth_motor(gx, gy))
    assert c.failed_cells == []
    return c


def tool_table(cal, tmp_path, direction, args):
    """The tool's csv table of cal's records, as four flat arrays (or its error text)."""
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    records = tmp_path / f"{direction}.cal"
    getattr(cal, f"save_{direction}")(records)
    run = subprocess.run([exe, "table", f"--{direction}", str(records), "--format", "csv", *args],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return run.returncode, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "x,y,dx,dy"
    values = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    return 0, values.T


# direction, keyword arguments of table(), the same request as tool options
TABLES = [
    ("backward", {}, []),
    ("forward", {"origin": (5.0, 5.0), "count": (7, 5)}, ["--origin", "5", "5", "--count", "7", "5"]),
    ("backward", {"step": 2.5}, ["--step", "2.5"]),
    ("forward", {"step": (3.0, 7.0), "origin": (5.0, 5.0), "count": (20, 6)},
     ["--step", "3", "7", "--origin", "5", "5", "--count", "20", "6"]),
    ("backward", {"step": (4, 3), "origin": (5.5, 2.25), "count": (9, 7)},
     ["--step", "4", "3", "--origin", "5.5", "2.25", "--count", "9", "7"]),
    ("backward", {"scale": 10}, ["--scale", "10"]),
    ("forward", {"step": 0.7, "origin": (60.0, 40.0), "count": (10, 10), "scale": -1e3},
     ["--step", "0.7", "--origin", "60", "40", "--count", "10", "10", "--scale", "-1000"]),
]


@pytest.mark.parametrize("direction, kwargs, args", TABLES)
def test_table_is_the_tools_table_and_the_batch_correction(cal, tmp_path, direction, kwargs,
                                                           args):
    x, y, dx, dy = cal.table(direction=direction, **kwargs)
    assert x.shape == y.shape == dx.shape == dy.shape and x.ndim == 2
    # Rows in increasing y, x fastest.
    assert (np.diff(x, axis=1) > 0).all() and (np.diff(y, axis=0) > 0).all()
    status, tool = tool_table(cal, tmp_path, direction, args)
    assert status == 0, tool
    for got, want in zip((x, y, dx, dy), tool):
        assert_same_bits(got.ravel(), want)
    nodes = np.stack([x, y], axis=-1)
    corrected, found = getattr(cal, direction)(nodes)
    assert found.all()
    scale = kwargs.get("scale", 1.0)
    assert_same_bits(dx, (corrected[..., 0] - x) * scale)
    assert_same_bits(dy, (corrected[..., 1] - y) * scale)


def test_default_table_covers_the_grid_at_its_pitch(cal):
    x, y, _, _ = cal.table()
    design = cal.design_grid
    assert x.shape == (6, 8)
    assert_same_bits(x, design[..., 0])
    assert_same_bits(y, design[..., 1])


def with_failed_middle_cell():
    gx, gy = np.meshgrid(X, Y)
    motor = smooth_motor(gx, gy)
    motor[2, 3] = np.nan  # the four cells around grid point (2, 3) fail
    return motorcal.Calibrator.from_grid(x=X, y=Y, motor=motor)


# table() arguments the tool refuses too, with the tool's options for them
REFUSED_BY_BOTH = [
    ("count past the area", lambda c: c, {"count": (9, 6)}, ["--count", "9", "6"]),
    ("origin outside", lambda c: c, {"origin": (-5.0, 0.0)}, ["--origin", "-5", "0"]),
    ("node in a failed cell", lambda c: with_failed_middle_cell(),
     {"origin": (0.0, 0.0), "count": (8, 6)}, ["--origin", "0", "0", "--count", "8", "6"]),
]


@pytest.mark.parametrize("name, make, kwargs, args", REFUSED_BY_BOTH,
                         ids=[r[0] for r in REFUSED_BY_BOTH])
def test_table_refuses_what_the_tool_refuses(cal, tmp_path, name, make, kwargs, args):
    c = make(cal)
    with pytest.raises(ValueError) as info:
        c.table(**kwargs)
    status, stderr = tool_table(c, tmp_path, "backward", args)
    assert status == 1
    assert str(info.value) in stderr


@pytest.mark.parametrize("kwargs, message", [
    ({"step": 0}, "step must be positive"),
    ({"step": (1, -1)}, "step must be positive"),
    ({"step": (1, 2, 3)}, "step"),
    ({"origin": 5}, "origin"),
    ({"count": (0, 3)}, "count"),
    ({"count": (2.5, 3)}, "count"),
    ({"count": 4}, "count"),
    ({"direction": "sideways"}, "direction"),
])
def test_table_refuses_bad_arguments(cal, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cal.table(**kwargs)


def test_table_without_records_is_refused():
    with pytest.raises(ValueError):
        motorcal.Calibrator().table()


def tool_columns(cal, tmp_path, direction, args):
    """The tool's csv table as a list of flat arrays, one per column."""
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    records = tmp_path / f"{direction}.cal"
    getattr(cal, f"save_{direction}")(records)
    run = subprocess.run([exe, "table", f"--{direction}", str(records), *args],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    return lines[0], np.array([[float(v) for v in line.split(",")] for line in lines[1:]]).T


# Tables reaching past the cells, zeroed at a point, one axis, nodes in counts.
OPTIONS = [
    ("backward", {"origin": (-10.0, -5.0), "count": (12, 9), "outside": "clamp"},
     ["--origin", "-10", "-5", "--count", "12", "9", "--outside", "clamp"]),
    ("forward", {"step": 7.5, "origin": (-20.0, -20.0), "count": (15, 12),
                 "outside": "extrapolate"},
     ["--step", "7.5", "--origin", "-20", "-20", "--count", "15", "12", "--outside",
      "extrapolate"]),
    ("backward", {"origin": (-10.0, 0.0), "count": (10, 6), "outside": "zero", "scale": -1},
     ["--origin", "-10", "0", "--count", "10", "6", "--outside", "zero", "--scale", "-1"]),
    ("backward", {"zero_at": (35.0, 25.0), "scale": 1e3}, ["--zero-at", "35", "25", "--scale", "1000"]),
    ("forward", {"axis": "x", "node_scale": 1e4}, ["--axis", "x", "--node-scale", "10000"]),
    ("backward", {"axis": "y", "step": 2.5, "node_scale": -3}, ["--axis", "y", "--step", "2.5",
                                                                  "--node-scale", "-3"]),
]


@pytest.mark.parametrize("direction, kwargs, args", OPTIONS)
def test_table_options_are_the_tools(cal, tmp_path, direction, kwargs, args):
    got = cal.table(direction=direction, **kwargs)
    header, want = tool_columns(cal, tmp_path, direction, args)
    assert len(got) == len(header.split(",")) == len(want)
    for g, w in zip(got, want):
        assert_same_bits(g.ravel(), w)
    # No -0 anywhere.
    for g in got:
        assert not np.signbit(g[g == 0]).any()


def test_table_is_zero_at_the_zero_point(cal):
    _, _, dx, dy = cal.table(zero_at=(30.0, 20.0))
    x, y, _, _ = cal.table()
    at = (x == 30.0) & (y == 20.0)
    assert (dx[at] == 0).all() and (dy[at] == 0).all()


def test_default_forward_table_lies_in_the_cells(cal):
    x, y, _, _ = cal.table(direction="forward")
    _, found = cal.forward(np.stack([x, y], axis=-1))
    assert found.all() and x.size > 1


@pytest.mark.parametrize("kwargs, message", [
    ({"outside": "wrap"}, "outside"),
    ({"axis": "z"}, "axis"),
    ({"zero_at": (1e6, 0.0)}, "zero point"),
    ({"node_scale": 0}, "node scale"),
    # Nodes or offsets past the range of doubles, never written as inf.
    ({"node_scale": 1e308}, "the node scale 1e\\+308 takes node .* give a smaller node_scale"),
    ({"scale": 1e308, "origin": (-1e9, -1e9), "step": 1e9, "count": (2, 2),
      "outside": "extrapolate"}, "the scale 1e\\+308 takes the offset .* give a smaller scale"),
    ({"origin": (1e308, 1e308), "step": 1e308, "count": (2, 2), "outside": "clamp"},
     "the last node, column 1, row 1, lies at \\(inf, inf\\)"),
])
def test_table_refuses_bad_options(cal, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cal.table(**kwargs)


# A plate at a pitch just short of 5 from (4.513..., 2.71...), turned by
# 0.4 degrees on the stage: the default nodes are multiples of 5, inside
# the cells (design 4.513... to 204.508..., 2.71 to 122.707...) or covering
# the box, in the tool as in Python.
def odd_pitch_plate():
    pitch = 4.999878138605354
    xs = 4.513023848018277 + pitch * np.arange(41)
    ys = 2.71 + pitch * np.arange(25)
    gx, gy = np.meshgrid(xs, ys)
    t = np.radians(0.4)
    motor = np.stack([np.cos(t) * gx - np.sin(t) * gy + 0.3,
                      np.sin(t) * gx + np.cos(t) * gy - 0.2], axis=-1)
    return motorcal.Calibrator.from_grid(x=xs, y=ys, motor=motor)


@pytest.mark.parametrize("direction, outside, first, last", [
    ("backward", "error", (5.0, 5.0), (200.0, 120.0)),
    ("backward", "clamp", (0.0, 0.0), (205.0, 125.0)),
    ("forward", "extrapolate", (0.0, 0.0), (205.0, 125.0)),
])
def test_default_nodes_are_round(tmp_path, direction, outside, first, last):
    c = odd_pitch_plate()
    x, y, dx, dy = c.table(direction=direction, outside=outside)
    assert (x[0, 0], y[0, 0]) == first and (x[-1, -1], y[-1, -1]) == last
    assert_same_bits(x, np.round(x / 5) * 5)
    assert_same_bits(y, np.round(y / 5) * 5)
    assert (np.diff(x, axis=1) == 5).all() and (np.diff(y, axis=0) == 5).all()
    status, tool = tool_table(c, tmp_path, direction, ["--outside", outside])
    assert status == 0, tool
    for got, want in zip((x, y, dx, dy), tool):
        assert_same_bits(got.ravel(), want)
    if outside == "error":
        _, found = getattr(c, direction)(np.stack([x, y], axis=-1))
        assert found.all()


def controller(x, y, dx, dy, points):
    """A controller applying the table: bilinear between nodes, edge values held."""
    xs, ys = x[0], y[:, 0]
    px = np.clip(points[..., 0], xs[0], xs[-1])
    py_ = np.clip(points[..., 1], ys[0], ys[-1])
    i = np.clip(np.searchsorted(xs, px, side="right") - 1, 0, len(xs) - 2)
    j = np.clip(np.searchsorted(ys, py_, side="right") - 1, 0, len(ys) - 2)
    u = (px - xs[i]) / (xs[i + 1] - xs[i])
    v = (py_ - ys[j]) / (ys[j + 1] - ys[j])
    out = []
    for d in (dx, dy):
        out.append((1 - u) * (1 - v) * d[j, i] + u * (1 - v) * d[j, i + 1]
                   + (1 - u) * v * d[j + 1, i] + u * v * d[j + 1, i + 1])
    return np.stack(out, axis=-1)


def noisy_plate():
    """odd_pitch_plate's marks with a bow and deterministic noise of 0.5e-3."""
    pitch = 4.999878138605354
    xs = 4.513023848018277 + pitch * np.arange(41)
    ys = 2.71 + pitch * np.arange(25)
    gx, gy = np.meshgrid(xs, ys)
    t = np.radians(0.4)
    rng = np.random.default_rng(7)
    mx = np.cos(t) * gx - np.sin(t) * gy + 0.3 + 3e-3 * np.sin(gx / 70)
    my = np.sin(t) * gx + np.cos(t) * gy - 0.2 + 2e-3 * np.cos(gy / 45)
    motor = np.stack([mx, my], axis=-1) + rng.uniform(-0.5e-3, 0.5e-3, (25, 41, 2))
    return motorcal.Calibrator.from_grid(x=xs, y=ys, motor=motor)


# The verification's D against a brute-force measurement of the table as a
# controller applies it, 32 x 32 points a table cell, and the tool's figures.
@pytest.mark.parametrize("direction, kwargs, args", [
    ("backward", {}, []),
    ("forward", {}, []),
    ("backward", {"step": 2.0, "decimals": 4}, ["--step", "2", "--decimals", "4"]),
])
def test_verify_table_is_the_controllers_error(tmp_path, direction, kwargs, args):
    c = noisy_plate()
    table_kwargs = {k: v for k, v in kwargs.items() if k != "decimals"}
    x, y, dx, dy = c.table(direction=direction, **table_kwargs)
    if "decimals" in kwargs:
        dx, dy = np.round(dx, kwargs["decimals"]), np.round(dy, kwargs["decimals"])
    r = c.verify_table(direction=direction, **kwargs)
    n = 32
    px = np.linspace(x[0, 0], x[0, -1], (x.shape[1] - 1) * n + 1)
    py_ = np.linspace(y[0, 0], y[-1, 0], (y.shape[0] - 1) * n + 1)
    points = np.stack(np.meshgrid(px, py_), axis=-1)
    corrected, found = getattr(c, direction)(points)
    error = np.hypot(*(controller(x, y, dx, dy, points) - (corrected - points))
                     .transpose(2, 0, 1))
    brute = error[found].max()
    assert 0.75 <= r["interpolation"] / brute <= 1.3, (r, brute)
    assert r["points"] >= (8 * (x.shape[1] - 1) + 1) * (8 * (x.shape[0] - 1) + 1)
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    records = tmp_path / f"{direction}.cal"
    getattr(c, f"save_{direction}")(records)
    run = subprocess.run([exe, "table", f"--{direction}", str(records), "--verify", "-o",
                          str(tmp_path / "t.csv"), *args], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    line = [l for l in run.stderr.splitlines() if "verify: interpolation" in l][0]
    assert f"interpolation {r['interpolation']:.6g} " in line
    assert f"edge step {r['edge_step']:.6g} " in line


def test_verify_table_refuses_what_table_refuses(cal):
    with pytest.raises(ValueError, match="past the calibrated area"):
        cal.verify_table(count=(9, 6))
    with pytest.raises(ValueError, match="decimals"):
        cal.verify_table(decimals=-1)
