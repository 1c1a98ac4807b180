"""motorcal.fit(): the grid fit against plates whose truth is known, its
errors, Calibrator.from_grid(fit=True), and the tool's report and fitted grid."""

import json
import math
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits

SEED = 20240611  # fixed
PITCH = 10.0  # mm
X = np.arange(11) * PITCH  # columns
Y = np.arange(9) * PITCH  # rows
DESIGN = np.stack(np.meshgrid(X, Y), axis=-1)  # (rows, columns, 2): (x[j], y[i])


def affine(design, offset, rotation_urad, scale_x_ppm, scale_y_ppm, orthogonality_urad=0.0):
    """offset + M @ design with M built from the linear terms as the library defines them:
    M e_x turned by the rotation, M e_y a further pi/2 - orthogonality on."""
    a = rotation_urad * 1e-6
    b = a + math.pi / 2 - orthogonality_urad * 1e-6
    m = np.array([[(1 + scale_x_ppm * 1e-6) * math.cos(a), (1 + scale_y_ppm * 1e-6) * math.cos(b)],
                  [(1 + scale_x_ppm * 1e-6) * math.sin(a), (1 + scale_y_ppm * 1e-6) * math.sin(b)]])
    return design @ m.T + offset, m


def stage_error(design):
    """A smooth, non-affine error of a few micrometres (a bow and a slow wave)."""
    x, y = design[..., 0] / X[-1], design[..., 1] / Y[-1]
    return np.stack([3e-3 * (x - 0.5) ** 2 * y + 1e-3 * np.sin(2 * y),
                     -2e-3 * x * (1 - x) + 1e-3 * np.cos(3 * x) * y], axis=-1)


TRUE_LINEAR = dict(offset=np.array([0.5, -0.3]), rotation_urad=30.0, scale_x_ppm=20.0,
                   scale_y_ppm=-10.0, orthogonality_urad=15.0)


def plate(noise=0.0, seed=SEED):
    """The true motor grid of a distorted stage and one noisy measurement of it."""
    truth = affine(DESIGN, **TRUE_LINEAR)[0] + stage_error(DESIGN)
    rng = np.random.default_rng(seed)
    return truth, truth + rng.normal(0.0, noise, truth.shape)


def rms(a):
    return float(np.sqrt(np.nanmean(np.square(a))))


# ---------------------------------------------------------------------------
# Known truth


def test_affine_plate_gives_its_linear_terms_and_comes_back_unchanged():
    motor, m = affine(DESIGN, **TRUE_LINEAR)
    r = motorcal.fit(x=X, y=Y, motor=motor, remove_mounting=True)
    lin = r.linear
    assert lin.rotation_urad == pytest.approx(30.0, abs=1e-4)
    assert lin.scale_x_ppm == pytest.approx(20.0, abs=1e-4)
    assert lin.scale_y_ppm == pytest.approx(-10.0, abs=1e-4)
    assert lin.orthogonality_urad == pytest.approx(15.0, abs=1e-4)
    np.testing.assert_allclose(lin.offset, TRUE_LINEAR["offset"], atol=1e-10)
    np.testing.assert_allclose(lin.matrix, m, atol=1e-12)
    assert r.residual_after_linear_max < 1e-10 and r.residual_after_linear_rms < 1e-10
    np.testing.assert_allclose(r.fitted, motor, rtol=0, atol=1e-10)
    assert not r.flagged.any() and not r.missing.any() and r.flagged_marks == []
    assert r.repeatability is None and math.isnan(r.repeatability_rms)
    assert r.runs == 1 and r.shape == (9, 11) and r.pitch == PITCH
    assert r.fitted.shape == r.mean.shape == r.moved_design.shape == (9, 11, 2)
    assert r.fitted.dtype == np.float64 and r.missing.dtype == np.bool_
    # The design moved rigidly so that the plate against it has no offset and no
    # rotation, and keeps its scales and orthogonality.
    moved = r.moved_design.reshape(-1, 2)
    design = DESIGN.reshape(-1, 2)
    np.testing.assert_allclose(np.hypot(*(moved - moved[0]).T), np.hypot(*(design - design[0]).T),
                               rtol=0, atol=1e-10)
    coef, *_ = np.linalg.lstsq(np.column_stack([np.ones(len(moved)), moved]),
                               r.fitted.reshape(-1, 2), rcond=None)
    np.testing.assert_allclose(coef[0], [0.0, 0.0], atol=1e-9)
    m_moved = coef[1:].T
    assert math.atan2(m_moved[1, 0], m_moved[0, 0]) == pytest.approx(0.0, abs=1e-10)
    assert np.hypot(*m_moved[:, 0]) - 1 == pytest.approx(20e-6, abs=1e-9)
    assert np.hypot(*m_moved[:, 1]) - 1 == pytest.approx(-10e-6, abs=1e-9)


def test_noisy_plate_fits_closer_to_the_truth_than_measured():
    truth, measured = plate(noise=5e-4)
    r = motorcal.fit(x=X, y=Y, motor=measured)
    assert rms(r.fitted - truth) < 0.7 * rms(measured - truth)
    assert r.noise_estimate == pytest.approx(5e-4, rel=0.35)
    assert r.linear.rotation_urad == pytest.approx(
        motorcal.fit(x=X, y=Y, motor=truth).linear.rotation_urad, abs=2.0)
    # Smoothing off keeps the marks: the fitted grid is the measured one.
    off = motorcal.fit(x=X, y=Y, motor=measured, smooth="off")
    np.testing.assert_allclose(off.fitted, measured, rtol=0, atol=1e-12)
    assert (off.smoothing == 0).all() and (r.smoothing > 0).all()
    # A fixed smoothing parameter is applied to every coordinate and axis.
    fixed = motorcal.fit(x=X, y=Y, motor=measured, smooth=2.5)
    assert (fixed.smoothing == 2.5).all() and fixed.smoothing.shape == (2, 2)


BAD_MARK = (4, 6)
BAD_STEP = np.array([0.025, -0.01])  # 25 um and 10 um

# outlier, floor, flagged expected
FLAG_CASES = [
    (5.0, None, {BAD_MARK}),
    (math.inf, None, set()),
    (5.0, 0.05, set()),  # the floor is longer than the mark's error
]


@pytest.mark.parametrize("outlier, floor, expected", FLAG_CASES)
def test_a_wild_mark_is_flagged_alone_and_filled(outlier, floor, expected):
    truth, measured = plate(noise=2e-4)
    measured[BAD_MARK] += BAD_STEP
    r = motorcal.fit(x=X, y=Y, motor=measured, outlier=outlier, floor=floor)
    assert set(zip(*np.nonzero(r.flagged))) == expected
    assert {(i, j) for i, j, _ in r.flagged_marks} == expected
    assert not r.missing.any()
    assert r.outlier_threshold >= min(outlier, 5.0)
    assert r.floor == (floor if floor is not None else 1e-4 * PITCH)
    if expected:
        (_, _, residual), = r.flagged_marks
        np.testing.assert_allclose(residual, BAD_STEP, atol=2e-3)
        # Left out of the fit and filled from the model: near the truth.
        assert np.hypot(*(r.fitted[BAD_MARK] - truth[BAD_MARK])) < 1.5e-3
        assert rms(r.fitted - truth) < rms(measured - truth)
        # Not filled: NaN there and nowhere else.
        unfilled = motorcal.fit(x=X, y=Y, motor=measured, fill=False)
        assert np.isnan(unfilled.fitted[BAD_MARK]).all()
        assert np.isnan(unfilled.fitted).sum() == 2


MISSING = [(0, 0), (3, 5), (8, 10), (6, 2)]


def test_nan_marks_are_missing_and_filled():
    truth, _ = plate()
    measured = truth.copy()
    for k, (i, j) in enumerate(MISSING):
        measured[i, j, k % 2] = np.nan  # either coordinate alone marks it missing
    r = motorcal.fit(x=X, y=Y, motor=measured)
    assert set(zip(*np.nonzero(r.missing))) == set(MISSING)
    assert not r.flagged.any()
    assert np.isfinite(r.fitted).all()
    for i, j in MISSING:
        assert np.isnan(r.mean[i, j]).all()
        assert np.hypot(*(r.fitted[i, j] - truth[i, j])) < 2e-4, (i, j)
    kept = ~r.missing
    np.testing.assert_allclose(r.fitted[kept], truth[kept], rtol=0, atol=1e-8)

    unfilled = motorcal.fit(x=X, y=Y, motor=measured, fill=False)
    assert_same_bits(np.isnan(unfilled.fitted).all(axis=-1), r.missing)
    assert_same_bits(unfilled.fitted[kept], r.fitted[kept])


def drifted(points, offset, rotation_urad, centre):
    """points placed rigidly about centre: centre + offset + R (points - centre)."""
    c, s = math.cos(rotation_urad * 1e-6), math.sin(rotation_urad * 1e-6)
    d = points - centre
    return centre + offset + np.stack([c * d[..., 0] - s * d[..., 1],
                                       s * d[..., 0] + c * d[..., 1]], axis=-1)


# Six runs of one plate, each placed a little differently (2 um, 5 urad; the
# placements sum to zero, the frame the fit reports them in).
DRIFT = [((2e-3, -1e-3), 5.0), ((-1.5e-3, 2e-3), -3.0), ((1e-3, 1.5e-3), 2.0),
         ((-2e-3, -0.5e-3), -5.0), ((0.5e-3, -2e-3), 4.0), ((0.0, 0.0), -3.0)]


def test_several_runs_are_aligned_and_give_the_mean_and_repeatability_near_the_noise():
    noise = 3e-4
    truth, _ = plate()
    centre = truth.reshape(-1, 2).mean(axis=0)
    rng = np.random.default_rng(SEED + 1)
    runs = np.stack([drifted(truth, np.array(o), a, centre) for o, a in DRIFT])
    runs += rng.normal(0.0, noise, runs.shape)
    runs[2, 1, 1] = np.nan  # one run misses a mark the others hold
    runs[4, 6, 3, 0] += 0.05  # a bad reading in one run: flagged alone
    r = motorcal.fit(x=X, y=Y, motor=runs)
    assert r.runs == 6 and not r.missing.any() and not r.flagged.any()
    d = r.as_dict()
    assert d["missing_readings"] == [{"run": 3, "row": 1, "column": 1}]
    [bad] = d["flagged_readings"]
    assert (bad["run"], bad["row"], bad["column"]) == (5, 6, 3)
    assert bad["residual"] == pytest.approx([0.05, 0.0], abs=2e-3)
    # On this small plate (99 marks, 0.3 um noise) a run's turn is known to
    # about 0.8 urad: 0.3 um / (sqrt(99) x 37 mm, the marks' RMS radius).
    for got, (offset, angle) in zip(d["run_drift"], DRIFT):
        assert got["offset"] == pytest.approx(offset, abs=1.5e-4)
        assert got["rotation_urad"] == pytest.approx(angle, abs=2.5)
    assert r.run_drift.shape == (6, 3)
    np.testing.assert_array_equal(r.run_drift, [g["offset"] + [g["rotation_urad"]]
                                                for g in d["run_drift"]])
    assert r.flagged_readings == [(4, 6, 3, tuple(bad["residual"]))]
    assert r.missing_readings == [(2, 1, 1)]
    assert motorcal.fit(x=X, y=Y, motor=truth).run_drift is None
    # Aligned, the runs' mean is the truth within the noise of six runs.
    assert np.abs(r.mean - truth).max() < 5 * noise
    assert r.repeatability.shape == (9, 11, 2)
    assert r.repeatability_rms == pytest.approx(noise, rel=0.15)
    assert noise < r.repeatability_max < 3 * noise
    # The noise of the mean of six runs.
    assert r.noise_estimate == pytest.approx(noise / math.sqrt(6), rel=0.35)
    assert rms(r.fitted - truth) < rms(r.mean - truth)
    assert d["runs"] == 6
    assert d["repeatability"]["rms"] == r.repeatability_rms
    np.testing.assert_array_equal(np.array(d["repeatability"]["per_node"]),
                                  r.repeatability.reshape(-1, 2))


def test_results_are_read_only_snapshots():
    _, measured = plate(noise=2e-4)
    r = motorcal.fit(x=X, y=Y, motor=measured)
    for name in ("fitted", "mean", "missing", "flagged", "smoothing", "effective_parameters"):
        with pytest.raises(ValueError):
            getattr(r, name)[0] = 0
    assert isinstance(r.as_dict(), dict) and r.as_dict() is not r.as_dict()
    assert "FitResult" in repr(r)


def test_fits_on_several_threads_agree_with_one():
    plates = [plate(noise=2e-4, seed=SEED + k)[1] for k in range(8)]
    alone = [motorcal.fit(x=X, y=Y, motor=m).fitted for m in plates]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda m: motorcal.fit(x=X, y=Y, motor=m).fitted, plates))
    for a, b in zip(together, alone):
        assert_same_bits(a, b)


def test_edge_steps_read_first_on_several_threads_are_computed_once_alike():
    _, measured = plate(noise=2e-4)
    first = motorcal.fit(x=X, y=Y, motor=measured)
    steps = first.edge_step
    assert steps[1] < steps[0]
    assert first.as_dict()["edge_step"] == {"raw": steps[0], "fitted": steps[1]}
    r = motorcal.fit(x=X, y=Y, motor=measured)
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: r.edge_step if k % 2 else r.as_dict()["edge_step"], range(8)))
    assert all(g == steps or g == {"raw": steps[0], "fitted": steps[1]} for g in got)


# ---------------------------------------------------------------------------
# Arguments


def test_inputs_of_any_real_dtype_fit_as_float64():
    motor = np.round(affine(DESIGN, **TRUE_LINEAR)[0] * 1000)  # whole micrometres
    as_float = motorcal.fit(x=X * 1000, y=Y * 1000, motor=motor)
    for dtype in (np.int64, np.float32):
        other = motorcal.fit(x=(X * 1000).astype(dtype), y=list(Y * 1000),
                             motor=motor.astype(dtype))
        assert_same_bits(other.fitted, as_float.fitted)


def _grid(shape):
    return np.zeros(shape)


# keyword arguments, text the ValueError holds
BAD_ARGUMENTS = [
    (dict(motor=_grid((11, 9, 2))), "axes swapped"),
    (dict(motor=_grid((9, 11, 3))), "expected shape (9, 11, 2) or (runs, 9, 11, 2)"),
    (dict(motor=_grid((99, 2))), "got (99, 2)"),
    (dict(motor=_grid((1, 1, 9, 11, 2))), "got (1, 1, 9, 11, 2)"),
    (dict(motor=_grid((0, 9, 11, 2))), "no run"),
    (dict(motor=_grid((9, 11, 2)).astype(complex)), "real numbers"),
    (dict(motor=np.full((9, 11, 2), "a")), "real numbers"),
    (dict(x=[[0.0, 1.0]]), "x: expected shape (n,)"),
    (dict(y=[0.0]), "at least 2 rows"),
    (dict(x="abc"), "x:"),
    (dict(smooth="fast"), "smooth"),
    (dict(smooth=0.0), "smooth"),
    (dict(smooth=-1.0), "smooth"),
    (dict(smooth=math.nan), "smooth"),
    (dict(smooth=True), "smooth"),
    (dict(floor=-1.0), "floor"),
    (dict(floor="1"), "floor"),
    (dict(outlier=0.0), "outlier"),
    (dict(outlier=math.nan), "outlier"),
    # Fits that fail, with the library's reason.
    (dict(motor=np.full((9, 11, 2), np.nan)), "too few marks"),
    (dict(x=np.zeros(11)), "no area"),
    (dict(y=[0.0, 10.0, np.inf, 30, 40, 50, 60, 70, 80]), "non-finite"),
]


@pytest.mark.parametrize("kwargs, text", BAD_ARGUMENTS,
                         ids=[str(i) for i in range(len(BAD_ARGUMENTS))])
def test_bad_arguments_raise_value_error(kwargs, text):
    args = dict(x=X, y=Y, motor=DESIGN)
    args.update(kwargs)
    with pytest.raises(ValueError, match=None) as e:
        motorcal.fit(**args)
    assert text in str(e.value)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        motorcal.fit(X, Y, DESIGN)  # pylint: disable=too-many-function-args


# ---------------------------------------------------------------------------
# Calibrator.from_grid(fit=True)


@pytest.mark.parametrize("shape", [(9, 11, 2), (99, 2)])
def test_from_grid_with_fit_is_the_two_step_path(shape):
    truth, measured = plate(noise=2e-4)
    measured[BAD_MARK] += BAD_STEP
    measured[2, 3] = np.nan
    one = motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured.reshape(shape), fit=True,
                                        index=7)
    fitted = motorcal.fit(x=X, y=Y, motor=measured).fitted
    two = motorcal.Calibrator.from_grid(x=X, y=Y, motor=fitted, index=7)
    assert one.failed_cells == [] and one.index == 7
    assert_same_bits(one.motor_grid, fitted)
    for records in ("forward_records", "backward_records"):
        for a, b in zip(getattr(one, records), getattr(two, records)):
            assert_same_bits(a, b)
    # The fitted calibration corrects the bad and missing marks to their design points.
    design, found = one.forward(truth[[BAD_MARK[0], 2], [BAD_MARK[1], 3]])
    assert found.all()
    np.testing.assert_allclose(design, DESIGN[[BAD_MARK[0], 2], [BAD_MARK[1], 3]], atol=2e-3)
    # Without the fit the NaN mark fails its cells.
    assert motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured).failed_cells != []


def test_from_grid_takes_several_runs_only_with_fit():
    runs = np.stack(_plates()["three runs"])
    with pytest.raises(ValueError, match=r"several runs \(shape \(3, 9, 11, 2\)\) are calibrated "
                                         r"only from their fit: pass fit=True"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=runs)
    with pytest.raises(ValueError, match="or \\(runs, 9, 11, 2\\)"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=runs[:, :, :10], fit=True)
    # A run with its marks in reverse order (the plate's file turned by 180
    # degrees) is no run of the others' placement.
    runs[2] = runs[2][::-1, ::-1]
    with pytest.raises(ValueError, match="the runs are not of one placement"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=runs, fit=True)


def test_from_grid_with_a_failing_fit_raises():
    with pytest.raises(ValueError, match="too few marks"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=np.full((9, 11, 2), np.nan), fit=True)
    with pytest.raises(ValueError, match="rows first"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=np.zeros((11, 9, 2)), fit=True)
    # Every mark 0,0: all placeholders, none left to fit.
    with pytest.raises(ValueError, match="too few marks"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=np.zeros((9, 11, 2)), fit=True)
    # Marks on a line (a motor axis that follows the other): no area.
    s = DESIGN[..., 0] + 0.37 * DESIGN[..., 1]
    with pytest.raises(ValueError, match="the linear terms are singular"):
        motorcal.fit(x=X, y=Y, motor=np.stack([100 + s, 3 * s - 7], axis=-1),
                     remove_mounting=True)


def test_extreme_pitches_give_the_fit_at_pitch_one_scaled():
    _, measured = plate(noise=2e-4)
    want = motorcal.fit(x=X, y=Y, motor=measured, remove_mounting=True)
    for scale in (2.0 ** -990, 2.0 ** 990):  # the same digits, scaled
        got = motorcal.fit(x=X * scale, y=Y * scale, motor=measured * scale,
                           remove_mounting=True)
        assert_same_bits(got.fitted, want.fitted * scale)
        assert_same_bits(got.moved_design, want.moved_design * scale)
        assert got.linear.scale_x_ppm == want.linear.scale_x_ppm
    for scale in (1e-300, 1e300):
        got = motorcal.fit(x=X * scale, y=Y * scale, motor=measured * scale)
        np.testing.assert_allclose(got.fitted / scale, want.fitted, rtol=1e-9)
        assert got.linear.scale_x_ppm == pytest.approx(want.linear.scale_x_ppm, abs=1e-6)


# ---------------------------------------------------------------------------
# The tool: `motorcal report --json` and `motorcal fit -o FILE`


def _tool(subcommand):
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    # An unknown subcommand with --help prints the tool's own help.
    run = subprocess.run([exe, subcommand, "--help"], capture_output=True, text=True, timeout=60)
    if run.returncode != 0 or f"Usage: motorcal {subcommand} " not in run.stdout:
        pytest.skip(f"the tool has no {subcommand} subcommand")
    return exe


def _grid_files(tmp_path, motors):
    """A design grid file and one motor grid file per run, written by Calibrator."""
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=Y, columns=X)
    design = tmp_path / "design.grid"
    cal.save_design(design)
    paths = []
    for k, motor in enumerate(motors):
        cal.set_motor(motor)
        paths.append(tmp_path / f"motor{k}.grid")
        cal.save_motor(paths[-1])
    return str(design), [str(p) for p in paths]


def _plates():
    truth, measured = plate(noise=2e-4)
    measured[BAD_MARK] += BAD_STEP
    measured[2, 3] = np.nan  # a missing mark: both coordinates NaN in a grid file
    rng = np.random.default_rng(SEED + 2)
    centre = truth.reshape(-1, 2).mean(axis=0)
    runs = np.stack([drifted(truth, np.array(o), a, centre) for o, a in DRIFT[:3]])
    runs += rng.normal(0.0, 3e-4, runs.shape)
    runs[1, 5, 5] = np.nan
    runs[2, 3, 7] += (0.0, -0.04)  # a bad reading, flagged alone
    return {"one run": [measured], "three runs": list(runs)}


# fit() keyword arguments, the same request as tool options
TOOL_CASES = [
    ("one run", {}, []),
    ("three runs", {}, []),
    ("one run", {"outlier": 4.0, "floor": 0.002, "smooth": "off"},
     ["--outlier", "4", "--floor", "0.002", "--smooth", "off"]),
    ("one run", {"smooth": 3.5}, ["--smooth", "3.5"]),
]


def _motor_args(paths):
    return [a for p in paths for a in ("--motor", p)]


@pytest.mark.parametrize("plates, kwargs, args", TOOL_CASES)
def test_as_dict_is_the_tools_json_report(tmp_path, plates, kwargs, args):
    exe = _tool("report")
    motors = _plates()[plates]
    design, paths = _grid_files(tmp_path, motors)
    run = subprocess.run([exe, "report", "--design", design, *_motor_args(paths), "--json", *args],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    motor = motors[0] if len(motors) == 1 else np.stack(motors)
    assert motorcal.fit(x=X, y=Y, motor=motor, **kwargs).as_dict() == json.loads(run.stdout)


# The report's own options too: a tolerance (met) adds a line and a member.
REPORT_CASES = TOOL_CASES + [("three runs", {"tolerance": 5.0}, ["--tolerance", "5"])]


@pytest.mark.parametrize("plates, kwargs, args", REPORT_CASES)
def test_report_text_is_the_tools_report(tmp_path, plates, kwargs, args):
    exe = _tool("report")
    motors = _plates()[plates]
    design, paths = _grid_files(tmp_path, motors)
    for unit in ([], ["--unit", "um"]):
        run = subprocess.run([exe, "report", "--design", design, *_motor_args(paths), *args, *unit],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        motor = motors[0] if len(motors) == 1 else np.stack(motors)
        r = motorcal.fit(x=X, y=Y, motor=motor, **kwargs)
        text = r.report_text(design=design, motors=paths, unit=unit[1] if unit else "")
        assert text == run.stdout
        assert ("lengths in \u00b5m" in text) == bool(unit)
        page = tmp_path / "r.html"
        subprocess.run([exe, "report", "--design", design, *_motor_args(paths), *args, *unit,
                        "--html", str(page)], capture_output=True, timeout=60, check=True)
        assert r.report_html(design=design, motors=paths,
                             unit=unit[1] if unit else "") == page.read_text()
    json_run = subprocess.run([exe, "report", "--design", design, *_motor_args(paths), "--json",
                               "--unit", "mm", *args], capture_output=True, text=True, timeout=60)
    assert r.as_dict(unit="mm") == json.loads(json_run.stdout)
    assert r.as_dict(unit="mm")["unit"] == "mm" and r.as_dict()["unit"] == "grid units"


MOVED = "MOVED"  # stands for the moved design file in tool options

FIT_CASES = TOOL_CASES + [
    ("one run", {"fill": False}, ["--no-fill"]),
    ("three runs", {"remove_mounting": True, "smooth": "off"},
     ["--remove-mounting", "--design-out", MOVED, "--smooth", "off"]),
    ("one run", {"refine": 3}, ["--refine", "3", "--design-out", MOVED]),
    ("one run", {"refine": 2, "remove_mounting": True, "fill": False},
     ["--refine", "2", "--remove-mounting", "--design-out", MOVED, "--no-fill"]),
]


@pytest.mark.parametrize("plates, kwargs, args", FIT_CASES)
def test_fitted_is_the_tools_fitted_grid(tmp_path, plates, kwargs, args):
    exe = _tool("fit")
    motors = _plates()[plates]
    design, paths = _grid_files(tmp_path, motors)
    out, moved = tmp_path / "fitted.grid", tmp_path / "moved.grid"
    args = [str(moved) if a == MOVED else a for a in args]
    run = subprocess.run([exe, "fit", "--design", design, *_motor_args(paths), "-o", str(out),
                          *args], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    tool = motorcal.Calibrator()
    tool.load_motor(out)
    motor = motors[0] if len(motors) == 1 else np.stack(motors)
    r = motorcal.fit(x=X, y=Y, motor=motor, **kwargs)
    assert_same_bits(r.fitted, tool.motor_grid)
    if MOVED in args or str(moved) in args:
        tool.load_design(moved)
        assert_same_bits(r.moved_design if kwargs.get("remove_mounting") else r.design,
                         tool.design_grid)


@pytest.mark.parametrize("plates, refine", [("one run", 1), ("three runs", 1), ("one run", 3),
                                            ("three runs", 2)])
def test_from_grid_with_fit_gives_the_result_files_of_calibrate_with_fit(tmp_path, plates,
                                                                          refine):
    exe = _tool("calibrate")
    run = subprocess.run([exe, "calibrate", "--help"], capture_output=True, text=True, timeout=60)
    if "--fit" not in run.stdout:
        pytest.skip("the tool's calibrate has no --fit")
    motors = _plates()[plates]
    design, paths = _grid_files(tmp_path, motors)
    run = subprocess.run([exe, "calibrate", "--design", design, *_motor_args(paths), "--fit",
                          "--forward", str(tmp_path / "tool.fwd"),
                          "--backward", str(tmp_path / "tool.bwd"), "--refine", str(refine)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    motor = motors[0] if len(motors) == 1 else np.stack(motors)
    cal = motorcal.Calibrator.from_grid(x=X, y=Y, motor=motor, fit=True, refine=refine)
    assert cal.shape == ((len(Y) - 1) * refine + 1, (len(X) - 1) * refine + 1)
    assert_same_bits(cal.motor_grid, motorcal.fit(x=X, y=Y, motor=motor, refine=refine).fitted)
    cal.save_forward(tmp_path / "python.fwd")
    cal.save_backward(tmp_path / "python.bwd")
    for suffix in ("fwd", "bwd"):
        assert (tmp_path / f"python.{suffix}").read_bytes() == \
            (tmp_path / f"tool.{suffix}").read_bytes()


@pytest.mark.parametrize("refine", [1, 2])
def test_from_grid_with_remove_mounting_gives_the_result_files_of_calibrate(tmp_path, refine):
    exe = _tool("calibrate")
    run = subprocess.run([exe, "calibrate", "--help"], capture_output=True, text=True, timeout=60)
    if "--remove-mounting" not in run.stdout:
        pytest.skip("the tool's calibrate has no --remove-mounting")
    turned, _ = affine(DESIGN, [1.2, -0.7], 7000.0, 0.0, 0.0)  # 0.4 degrees
    motors = [turned + _plates()["one run"][0] - DESIGN]
    design, paths = _grid_files(tmp_path, motors)
    run = subprocess.run([exe, "calibrate", "--design", design, "--motor", paths[0], "--fit",
                          "--remove-mounting", "--forward", str(tmp_path / "tool.fwd"),
                          "--backward", str(tmp_path / "tool.bwd"), "--refine", str(refine)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "\nmounting  turn 70" in run.stdout  # about 7030 urad: the plate adds 30
    cal = motorcal.Calibrator.from_grid(x=X, y=Y, motor=motors[0], fit=True, remove_mounting=True,
                                        refine=refine)
    cal.save_forward(tmp_path / "python.fwd")
    cal.save_backward(tmp_path / "python.bwd")
    for suffix in ("fwd", "bwd"):
        assert (tmp_path / f"python.{suffix}").read_bytes() == \
            (tmp_path / f"tool.{suffix}").read_bytes()


def test_remove_mounting_leaves_the_stage_and_not_the_plates_turn():
    """A plate turned 0.4 degrees and moved 1.2 mm on a stage with 20 ppm of
    scale and a bow of a few micrometres: with the mounting removed the
    backward correction is the stage's own map, up to one constant offset
    (the bow's mean, which the plate cannot tell from its placement)."""
    turn, shift = 7000e-6, np.array([1.2, -0.4])
    rot = np.array([[math.cos(turn), -math.sin(turn)], [math.sin(turn), math.cos(turn)]])
    centre = np.array([X[-1], Y[-1]]) / 2

    def stage(p):  # true stage: motor position of stage point p, mm
        u, v = (p[..., 0] - centre[0]) / 50.0, (p[..., 1] - centre[1]) / 40.0
        bow = np.stack([3e-3 * v ** 2, -2e-3 * u ** 2], axis=-1)  # no linear part
        return p * (1 + 20e-6) + bow

    placed = DESIGN @ rot.T + shift  # where the marks lie on the stage
    measured = stage(placed) + np.random.default_rng(SEED).normal(0.0, 1e-5, placed.shape)
    cal = motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured, fit=True, remove_mounting=True)
    # Points between the nodes, inside the plate as it lies on the stage.
    rng = np.random.default_rng(SEED + 5)
    inner = np.stack([rng.uniform(5, X[-1] - 5, 2000), rng.uniform(5, Y[-1] - 5, 2000)], axis=-1)
    points = inner @ rot.T + shift
    motor, found = cal.backward(points)
    assert found.all()
    error = motor - stage(points)
    error -= error.mean(axis=0)
    assert rms(error) < 1e-4  # 0.1 um, against a turn worth up to 0.6 mm
    # Without the removal the correction holds the turn.
    held = motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured, fit=True)
    offsets = held.backward(inner)[0] - inner
    assert np.abs(offsets).max() > 0.5


def test_remove_mounting_needs_fit():
    with pytest.raises(ValueError, match="needs fit=True"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=DESIGN, remove_mounting=True)


# ---------------------------------------------------------------------------
# tolerance=T, as motorcal report --tolerance T


def test_tolerance_judges_the_marks_against_the_design_moved_by_the_mounting():
    """A plate turned 2 mrad and moved, whose marks carry known errors of
    zero mean and zero moment (+e and -e at two marks mirrored through the
    centre, e along the line joining them): the rigid fit recovers the
    mounting exactly and the largest distance is |e|, at the first of the two;
    the turn itself is no error."""
    turned, _ = affine(DESIGN, [0.8, -0.6], 2000.0, 0.0, 0.0)
    marks = turned.copy()
    e = np.array([5e-3, 0.0])  # 5 um
    marks[4, 2] -= e
    marks[4, 8] += e  # (4, 2) mirrored through the centre (4, 5)
    for limit, passed in [(5.001e-3, True), (4.999e-3, False)]:
        r = motorcal.fit(x=X, y=Y, motor=marks, outlier=math.inf, tolerance=limit)
        t = r.tolerance
        assert t["pass"] is passed and t["limit"] == limit
        assert t["at"] == [4, 2]
        assert abs(t["largest"] - 5e-3) < 1e-9
        assert r.as_dict()["tolerance"] == t
    assert motorcal.fit(x=X, y=Y, motor=marks).tolerance is None
    assert "tolerance" not in motorcal.fit(x=X, y=Y, motor=marks).as_dict()
    with pytest.raises(ValueError, match="tolerance"):
        motorcal.fit(x=X, y=Y, motor=marks, tolerance=-1.0)


def test_tolerance_as_dict_is_the_tools_json_report(tmp_path):
    exe = _tool("report")
    motors = _plates()["three runs"]
    design, paths = _grid_files(tmp_path, motors)
    run = subprocess.run([exe, "report", "--design", design, *_motor_args(paths), "--json",
                          "--tolerance", "0.001"], capture_output=True, text=True, timeout=60)
    assert run.returncode in (0, 3), run.stderr
    r = motorcal.fit(x=X, y=Y, motor=np.stack(motors), tolerance=0.001)
    assert r.as_dict() == json.loads(run.stdout)
    assert run.returncode == (0 if r.tolerance["pass"] else 3)
