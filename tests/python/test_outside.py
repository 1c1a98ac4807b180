"""forward()/backward(outside=...): points past the plate, judged against the
true stage, and motorcal correct --outside bit for bit."""

import os
import subprocess

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits

SEED = 20240611  # fixed
PITCH = 5.0  # mm
X = np.arange(41) * PITCH  # 41 x 25 marks, 200 x 120 mm
Y = np.arange(25) * PITCH
DESIGN = np.stack(np.meshgrid(X, Y), axis=-1)


def stage(p):
    """The true stage: design (mm) to motor (mm): +15 / -8 ppm, 20 urad out
    of square, a bow of a few micrometres with a cubic part."""
    u, v = p[..., 0] / X[-1] - 0.5, p[..., 1] / Y[-1] - 0.5
    x = p[..., 0] * (1 + 15e-6) + 20e-6 * p[..., 1] + 4e-3 * v * v + 1.5e-3 * u ** 3
    y = p[..., 1] * (1 - 8e-6) - 3e-3 * u * u + 1e-3 * u * v
    return np.stack([x, y], axis=-1)


def stage_inverse(m):
    d = m.copy()
    for _ in range(30):  # fixed point: the stage is the identity to 1e-4
        d = d - (stage(d) - m)
    return d


def rms(a):
    return float(np.sqrt(np.mean(np.sum(np.square(a), axis=-1))))


@pytest.fixture(scope="module")
def cal():
    rng = np.random.default_rng(SEED)
    measured = stage(DESIGN) + rng.normal(0.0, 1e-4, DESIGN.shape)  # 0.1 um noise
    return motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured, fit=True)


def edge_points(rng, n):
    """Design points on the plate's four edges (a third of them exactly on the
    edge, where noisy nodes leave some outside every cell) and up to half a
    pitch past them."""
    t = rng.uniform(0.0, 1.0, n)
    past = np.where(rng.uniform(0.0, 1.0, n) < 1 / 3, 0.0, rng.uniform(0.0, PITCH / 2, n))
    side = rng.integers(0, 4, n)
    x = np.where(side == 0, -past, np.where(side == 1, X[-1] + past, t * X[-1]))
    y = np.where(side == 2, -past, np.where(side == 3, Y[-1] + past, t * Y[-1]))
    return np.stack([x, y], axis=-1)


def test_extrapolate_follows_the_stage_past_the_plate(cal):
    rng = np.random.default_rng(SEED + 1)
    design = edge_points(rng, 4000)
    motor_truth = stage(design)
    # Backward: design points on and past the edge to the motor frame.
    motor, found = cal.backward(design, outside="extrapolate")
    assert rms(motor - motor_truth) < 1e-3  # 1 um
    assert (~found).sum() > 1000  # most points lie outside
    # Forward: the true stage's images of those points, back to design.
    back, _ = cal.forward(motor_truth, outside="extrapolate")
    assert rms(back - design) < 1e-3
    # Clamp holds the edge's offset: close on the edge, worse past it;
    # pass leaves the points outside unchanged, off by the stage's error.
    held, _ = cal.backward(design, outside="clamp")
    passed, _ = cal.backward(design)
    assert rms(motor - motor_truth) < rms(held - motor_truth) < rms(passed - motor_truth)


@pytest.mark.parametrize("fit", [True, False], ids=["fitted nodes", "raw nodes"])
def test_points_on_the_edge_are_corrected_where_the_nodes_leave_them_out(fit):
    # The true images of points on the plate's edge: the measured (noisy)
    # edge nodes leave about half of them outside every cell.
    rng = np.random.default_rng(SEED + 5)
    measured = stage(DESIGN) + rng.normal(0.0, 1e-4, DESIGN.shape)
    cal = motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured, fit=fit)
    t = rng.uniform(0.0, 1.0, 2000)
    side = rng.integers(0, 4, 2000)
    design = np.stack([np.where(side == 0, 0.0, np.where(side == 1, X[-1], t * X[-1])),
                       np.where(side == 2, 0.0, np.where(side == 3, Y[-1], t * Y[-1]))], axis=-1)
    motor = stage(design)
    _, found = cal.forward(motor)
    assert (~found).sum() > 200
    back, inside = cal.forward(motor, outside="extrapolate")
    assert rms(back[~found] - design[~found]) < 1e-3  # 1 um
    assert rms(back - design) < 1e-3


def test_inside_points_are_the_library_correction(cal):
    rng = np.random.default_rng(SEED + 2)
    inner = np.stack([rng.uniform(1, X[-1] - 1, 500), rng.uniform(1, Y[-1] - 1, 500)], axis=-1)
    plain, found = cal.backward(inner)
    assert found.all()
    for outside in ("clamp", "extrapolate"):
        corrected, inside = cal.backward(inner, outside=outside)
        assert inside.all()
        assert_same_bits(corrected, plain)


def test_outside_splits_over_threads_bit_for_bit(cal):
    rng = np.random.default_rng(SEED + 3)
    points = np.concatenate([edge_points(rng, 40000), [[np.nan, 1.0]]])
    for outside in ("clamp", "extrapolate"):
        one = cal.backward(points, outside=outside)
        four = cal.backward(points, outside=outside, threads=4)
        assert_same_bits(one[0], four[0])
        assert (one[1] == four[1]).all()
        assert np.isnan(one[0][-1, 0]) and not one[1][-1]  # a NaN point stays as it came


def test_outside_takes_only_its_three_words(cal):
    with pytest.raises(ValueError, match="outside"):
        cal.forward((1.0, 2.0), outside="zero")


@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("outside", ["pass", "clamp", "extrapolate"])
def test_correct_outside_is_the_tools(cal, tmp_path, direction, outside):
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    records = tmp_path / f"{direction}.cal"
    getattr(cal, f"save_{direction}")(records)
    points = edge_points(np.random.default_rng(SEED + 4), 300)
    if direction == "forward":
        points = stage(points)
    text = "".join(f"{float(x)!r} {float(y)!r}\n" for x, y in points)
    run = subprocess.run([exe, "correct", f"--{direction}", str(records), "--outside", outside],
                         input=text, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    fields = [line.split() for line in run.stdout.splitlines()]
    tool = np.array([[float(f[0]), float(f[1])] for f in fields])
    marked = np.array([line.endswith("# outside") for line in run.stdout.splitlines()])
    python, found = getattr(cal, direction)(points, outside=outside)
    assert_same_bits(tool, python)
    assert (marked == (~found if outside == "pass" else False)).all()
