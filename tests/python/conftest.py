"""Shared pieces of the Python tests: a distorted stage and the C++ reference."""

import os
import subprocess

import numpy as np
import pytest

import motorcal

SEED = 20240501  # fixed; printed in the header of every run below
PITCH = 10.0


def pytest_report_header(config):
    return f"motorcal {motorcal.__version__} from {motorcal.__file__}; seed {SEED}"


def distorted_motor(design, rng, noise=0.8):
    """Where the motors find each design point: scale error, shear, a bow, noise.

    The noise (0.8 at pitch 10) is large enough for neighbouring boxes to
    overlap, so the lowest-numbered-cell rule is exercised.
    """
    x, y = design[:, 0], design[:, 1]
    bow = 1.5 * np.sin(x / 70.0) * np.cos(y / 50.0)
    mx = x * (1 + 2e-3) + 4e-3 * y + bow + rng.normal(0.0, noise, x.size)
    my = y * (1 - 1e-3) - 0.5 * bow + rng.normal(0.0, noise, y.size)
    return np.column_stack([mx, my])


class Stage:
    """A calibrated distorted stage and the inputs that made it."""

    def __init__(self, rows, columns, seed):
        rng = np.random.default_rng(seed)
        self.rows = np.arange(rows) * PITCH
        self.columns = np.arange(columns) * PITCH
        self.calibrator = motorcal.Calibrator(seed % 1000)
        self.calibrator.set_design_grid(rows=self.rows, columns=self.columns)
        self.motor = distorted_motor(self.calibrator.design, rng)
        self.calibrator.set_motor(self.motor)
        self.failed = self.calibrator.calculate()
        self.queries = self._queries(rng)

    def _queries(self, rng):
        design = self.calibrator.design
        lo = np.minimum(design.min(axis=0), self.motor.min(axis=0)) - 2 * PITCH
        hi = np.maximum(design.max(axis=0), self.motor.max(axis=0)) + 2 * PITCH
        inside_and_out = rng.uniform(lo, hi, size=(4000, 2))
        # Exactly on grid points and on shared edges of both frames.
        midpoints = (design[:-1] + design[1:]) / 2
        special = np.array([[np.nan, 1.0], [1.0, np.nan], [np.inf, 5.0], [-0.0, -0.0]])
        return np.concatenate([inside_and_out, design, self.motor, midpoints, special])


@pytest.fixture(scope="session")
def stage():
    return Stage(9, 12, SEED)


@pytest.fixture(scope="session")
def other_stage():
    return Stage(7, 15, SEED + 1)


def _numbers(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def run_reference(rows, columns, motor, forward_points, backward_points):
    """Calibrates and corrects with the C++ reference program.

    Returns (failed count, forward (points, found), backward (points, found)).
    """
    exe = os.environ.get("MOTORCAL_REFERENCE")
    if not exe:
        pytest.skip("MOTORCAL_REFERENCE is not set (ctest sets it)")
    text = "\n".join([
        f"{len(rows)} {_numbers(rows)}",
        f"{len(columns)} {_numbers(columns)}",
        f"{len(motor)} {_numbers(motor)}",
        f"{len(forward_points)} {_numbers(forward_points)}",
        f"{len(backward_points)} {_numbers(backward_points)}",
        "",
    ])
    out = subprocess.run([exe], input=text, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert lines[0].startswith("failed ")
    failed = int(lines[0].split()[1])
    rows_out = [line.split() for line in lines[1:]]
    found = np.array([r[0] == "1" for r in rows_out], dtype=bool)
    points = np.array([[float(r[1]), float(r[2])] for r in rows_out]).reshape(-1, 2)
    n = len(forward_points)
    return failed, (points[:n], found[:n]), (points[n:], found[n:])


def assert_same_bits(actual, expected):
    """Equal bit for bit, except that any NaN equals any NaN."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    nan = np.isnan(actual)
    assert np.array_equal(nan, np.isnan(expected))
    differ = (actual.view(np.uint64) != expected.view(np.uint64)) & ~nan
    assert not differ.any(), (
        f"{int(differ.sum())} values differ, first at {np.argwhere(differ)[0]}: "
        f"{actual[differ][0]!r} vs {expected[differ][0]!r}")
