"""motorcal.selfcal() judged against the truth: a plate with its own errors
read in three views (as placed, turned +90 degrees about its centre, moved by
a pitch) through a non-linear stage, with misplaced views and reading noise.
Lengths in um, pitch 10 mm; seeds fixed."""

import json
import math
import os
import subprocess

import numpy as np
import pytest

import motorcal

PITCH = 10000.0


class Stage:
    """Where the motors find a point: scale, squareness and bows (um)."""

    scale_x_ppm, scale_y_ppm, squareness_urad, bow_um = 30.0, -20.0, 20.0, 2.0

    def __init__(self, extent):
        self.extent = extent

    def motor(self, p):
        x, y = p[..., 0], p[..., 1]
        u, v = x / self.extent - 0.5, y / self.extent - 0.5
        b = self.bow_um
        mx = (x * (1 + self.scale_x_ppm * 1e-6) + y * self.squareness_urad * 1e-6
              + 4 * b * v * v + 1.5 * b * u ** 3)
        my = y * (1 + self.scale_y_ppm * 1e-6) + 4 * b * u * u - b * u * v
        return np.stack([mx, my], axis=-1)


def linear_terms(design, mapped):
    """(orthogonality urad, scale x ppm, scale y ppm) of the affine fit mapped ~ design."""
    a = np.column_stack([np.ones(len(design)), design])
    coef, *_ = np.linalg.lstsq(a, mapped, rcond=None)
    m = coef[1:].T  # m[:, 0] is the image of e_x
    ex, ey = m[:, 0], m[:, 1]
    angle = math.acos(ex @ ey / (np.linalg.norm(ex) * np.linalg.norm(ey)))
    return ((math.pi / 2 - angle) * 1e6, (np.linalg.norm(ex) - 1) * 1e6,
            (np.linalg.norm(ey) - 1) * 1e6)


class Views:
    """The library test's case: 21 x 21 plate, 0.4 um mark errors, 5 urad out of
    square, 2 ppm differential scale; misplacements 50 um / 100 urad; 0.05 um noise."""

    def __init__(self, size=21, seed=1, noise=0.05, move=(1, 0), half_turn=False):
        rng = np.random.default_rng(seed)
        self.size = size
        self.x = np.arange(size) * PITCH
        self.y = np.arange(size) * PITCH
        self.design = np.stack(np.meshgrid(self.x, self.y), axis=-1)  # (rows, columns, 2)
        self.centre = 0.5 * (size - 1) * PITCH
        self.stage = Stage((size - 1) * PITCH)
        u = self.design[..., 0] - self.centre
        w = self.design[..., 1] - self.centre
        random_part = 0.4 / math.sqrt(2) * rng.standard_normal((size, size, 2))
        self.plate_error = random_part + np.stack([5e-6 * w + 2e-6 * u, -2e-6 * w], axis=-1)
        marks = self.design + self.plate_error
        c = self.centre
        placements = [marks,
                      np.stack([c - (marks[..., 1] - c), c + (marks[..., 0] - c)], axis=-1),
                      marks + np.array([move[0] * PITCH, move[1] * PITCH])]
        if half_turn:  # a fourth view, turned by 180 degrees about the centre
            placements.append(np.stack([c - (marks[..., 0] - c), c - (marks[..., 1] - c)], axis=-1))
        self.readings = []
        for q in placements:
            t = 50.0 * rng.standard_normal(2)
            theta = 100e-6 * rng.standard_normal()
            cs, sn = math.cos(theta), math.sin(theta)
            placed = np.stack([c + cs * (q[..., 0] - c) - sn * (q[..., 1] - c) + t[0],
                               c + sn * (q[..., 0] - c) + cs * (q[..., 1] - c) + t[1]], axis=-1)
            self.readings.append(self.stage.motor(placed)
                                 + noise * rng.standard_normal((size, size, 2)))
        self.move = move

    def solve(self, **options):
        placed, turned, moved = self.readings[:3]
        return motorcal.selfcal(x=self.x, y=self.y, placed=placed, turned=turned, moved=moved,
                                move=self.move, **options)

    def rms_after_gauge(self, estimate):
        """RMS length of estimate - truth after the best mean, rotation and
        isotropic scale about the centre are taken out."""
        u = (self.design[..., 0] - self.centre).ravel()
        w = (self.design[..., 1] - self.centre).ravel()
        one, zero = np.ones_like(u), np.zeros_like(u)
        basis = np.concatenate([np.column_stack([one, zero, -w, u]),
                                np.column_stack([zero, one, u, w])])
        diff = (estimate - self.plate_error).reshape(-1, 2)
        d = np.concatenate([diff[:, 0], diff[:, 1]])
        coef, *_ = np.linalg.lstsq(basis, d, rcond=None)
        rest = d - basis @ coef
        return math.sqrt(rest @ rest / len(u))

    def true_stage_terms(self):
        d = self.design.reshape(-1, 2)
        return linear_terms(d, self.stage.motor(d))


@pytest.fixture(scope="module")
def views():
    return Views()


@pytest.mark.parametrize("seed, move", [(1, (1, 0)), (2, (0, 1)), (3, (2, 0))])
def test_separates_plate_and_stage(seed, move):
    v = Views(seed=seed, move=move)
    r = v.solve()
    assert r.shape == (21, 21)
    assert v.rms_after_gauge(r.plate_error) < 0.15
    square, scale_x, scale_y = v.true_stage_terms()
    assert r.stage_linear.orthogonality_urad == pytest.approx(square, abs=1.0)
    assert (r.stage_linear.scale_x_ppm - r.stage_linear.scale_y_ppm
            == pytest.approx(scale_x - scale_y, abs=0.5))
    # The plate's y axis leans towards +x: its axes close in by 5 urad.
    assert r.plate_linear.orthogonality_urad == pytest.approx(5.0, abs=1.0)
    assert isinstance(r.plate_linear, motorcal.LinearTerms)
    # Noise of one reading's coordinate, 0.05 um, seen in both coordinates.
    assert r.noise_estimate == pytest.approx(0.05 * math.sqrt(2), rel=0.5)
    assert r.scale_from_plate
    assert all(marks == [] for marks in r.flagged_marks)
    assert r.used.shape == (3, 21, 21) and r.used.all()


def test_plate_is_the_design_that_removes_the_plate(views):
    """The stage's error is what is left of the placed readings against the
    plate: the plate's own errors are gone from it, not from the nominal design."""
    r = views.solve()
    placed = views.readings[0]
    against_plate = placed - r.plate
    against_design = placed - views.design

    def rough(e):
        # What is left after an affine fit: the bows and the plate's marks.
        d = views.design.reshape(-1, 2)
        a = np.column_stack([np.ones(len(d)), d])
        coef, *_ = np.linalg.lstsq(a, e.reshape(-1, 2), rcond=None)
        return e.reshape(-1, 2) - a @ coef

    truth = rough(views.stage.motor(views.design.reshape(-1, 2)) - views.design.reshape(-1, 2))
    assert np.sqrt(np.mean(np.sum((rough(against_plate) - truth) ** 2, axis=1))) < 0.15
    assert np.sqrt(np.mean(np.sum((rough(against_design) - truth) ** 2, axis=1))) > 0.3
    assert r.plate.shape == r.plate_error.shape == r.stage_error.shape == (21, 21, 2)
    assert not r.plate.flags.writeable


def test_missing_and_flagged_marks_are_left_out():
    v = Views()
    v.readings[1][2, 8] = np.nan
    v.readings[2][9, 11, 0] += 25.0
    r = v.solve()
    assert not r.used[1, 2, 8]
    assert np.isnan(r.residual[1, 2, 8]).all()
    assert [(row, column) for row, column, _ in r.flagged_marks[2]] == [(9, 11)]
    assert r.flagged_marks[2][0][2][0] == pytest.approx(25.0, abs=1.0)
    assert r.flagged_marks[0] == [] and r.flagged_marks[1] == []
    assert v.rms_after_gauge(r.plate_error) < 0.15
    assert r.as_dict()["views"][1]["missing"] == [[2, 8]]


def test_scale_from_outside(views):
    plain = views.solve()
    r = views.solve(scale_ppm=5.0)
    assert not r.scale_from_plate
    assert 0.5 * (r.stage_linear.scale_x_ppm + r.stage_linear.scale_y_ppm) == pytest.approx(5.0,
                                                                                              abs=1e-6)
    assert r.stage_linear.orthogonality_urad == pytest.approx(
        plain.stage_linear.orthogonality_urad, abs=1e-3)
    np.testing.assert_allclose(r.residual_rms, plain.residual_rms, atol=1e-9)


def _write_grid(path, points):
    rows, columns = points.shape[:2]
    with open(path, "w", encoding="ascii") as f:
        f.write(f"ROW_COUNT,{rows}\nCOL_COUNT,{columns}\n")
        for x, y in points.reshape(-1, 2):
            f.write("nan,nan\n" if math.isnan(x) else f"{x:.6f},{y:.6f}\n")


def _read_grid(path):
    with open(path, encoding="ascii") as f:
        lines = f.read().split()
    rows, columns = int(lines[0].split(",")[1]), int(lines[1].split(",")[1])
    return np.array([[float(t) for t in line.split(",")] for line in lines[2:]]).reshape(
        rows, columns, 2)


@pytest.mark.parametrize("options, arguments", [
    ({}, []),
    ({"scale_ppm": 5.0, "outlier": 8.0, "floor": 0.5},
     ["--scale-ppm", "5", "--outlier", "8", "--floor", "0.5"]),
    ({"move": (1, 0), "views": "half"}, ["--move", "1", "0", "--view", "half.grid", "180", "0", "0"]),
])
def test_as_dict_is_the_tool_json(tmp_path, options, arguments):
    tool = os.environ.get("MOTORCAL_TOOL")
    if not tool:
        pytest.skip("MOTORCAL_TOOL is not set")
    v = Views(size=11, seed=5, half_turn=True)
    _write_grid(tmp_path / "half.grid", v.readings[3])
    if options.get("views") == "half":
        options = dict(options, views=[(_read_grid(tmp_path / "half.grid"), 180, 0, 0)])
        arguments = [str(tmp_path / a) if a.endswith(".grid") else a for a in arguments]
    v.readings[1][3, 4] = np.nan
    v.readings[2][6, 2, 1] -= 30.0
    names = ["design", "placed", "turned", "moved"]
    for name, points in zip(names, [v.design] + v.readings[:3]):
        _write_grid(tmp_path / f"{name}.grid", points)
    # The tool reads the files' six decimals: so does the module here.
    read = [_read_grid(tmp_path / f"{name}.grid") for name in names[1:]]
    r = motorcal.selfcal(x=v.x, y=v.y, placed=read[0], turned=read[1], moved=read[2], **options)
    done = subprocess.run(
        [tool, "selfcal", "--json", "-o", str(tmp_path / "plate.grid")]
        + [a for name in names for a in (f"--{name}", str(tmp_path / f"{name}.grid"))]
        + arguments, capture_output=True, text=True, timeout=60, check=True)
    assert r.as_dict() == json.loads(done.stdout)
    # The plate grid file holds the plate to its six decimals.
    np.testing.assert_allclose(_read_grid(tmp_path / "plate.grid"), r.plate, rtol=0, atol=5.1e-7)
    assert r.as_dict()["views"][2]["flagged"][0]["row"] == 6
    # The text and the page are the tool's, byte for byte, in a unit too.
    paths = [str(tmp_path / f"{name}.grid") for name in names]
    files = paths[1:] + ([str(tmp_path / "half.grid")] if "views" in options else [])
    page = tmp_path / "r.html"
    for unit in ([], ["--unit", "um"]):
        text = subprocess.run(
            [tool, "selfcal", "-o", str(tmp_path / "plate.grid"), "--html", str(page), *unit]
            + [a for name, path in zip(names, paths) for a in (f"--{name}", path)]
            + arguments, capture_output=True, text=True, timeout=60, check=True).stdout
        u = unit[1] if unit else ""
        assert r.report_text(design=paths[0], files=files, unit=u,
                             output=str(tmp_path / "plate.grid")) == text
        assert r.report_html(design=paths[0], files=files, unit=u) == page.read_text()
        assert ("lengths in \u00b5m" in text) == bool(unit)
    assert "written" not in r.report_text()
    with pytest.raises(ValueError, match=r"files: expected \d str, one per view"):
        r.report_text(files=["a", "b"])


def test_wrong_shapes_and_options(views):
    placed, turned, moved = views.readings
    base = dict(x=views.x, y=views.y, placed=placed, turned=turned, moved=moved)
    cases = [
        (dict(base, turned=turned[:, :20]), r"turned: expected shape \(21, 21, 2\)"),
        (dict(base, moved=moved.reshape(-1, 2)), r"moved: expected shape \(21, 21, 2\)"),
        (dict(base, placed="many"), r"placed"),
        (dict(base, x=views.x[:2], y=views.y[:2]), r"at least 3 rows and 3 columns"),
        (dict(base, move=(0, 0)), r"move: expected \(columns, rows\)"),
        (dict(base, move=(1.5, 0)), r"move: expected"),
        (dict(base, move=(True, 0)), r"move: expected"),
        (dict(base, move=1), r"move: expected"),
        (dict(base, scale_ppm=float("nan")), r"scale_ppm: expected a finite number"),
        (dict(base, scale_ppm="5"), r"scale_ppm"),
        (dict(base, outlier=0.0), r"outlier: expected a positive number"),
        (dict(base, floor=-1.0), r"floor: expected a length >= 0"),
        # A move the readings do not show: the view named, and what fits.
        (dict(base, move=(21, 0)), r"self-calibration failed: a view's marks do not fit its turn "
                                   r"and move: the moved view, its marks lie moved by 1 column "
                                   r"and 0 rows against the other views, not by 21 columns"),
        (dict(base, moved=None, move=(1, 0)), r"move: the moved view's move"),
        # A view of 0,0 placeholders only holds no marks (not marks of another plate).
        (dict(base, turned=np.zeros_like(turned)), r"too few usable marks: the turned view$"),
        (dict(base, turned=None), r"self-calibration failed: .*degenerate.*no view is turned"),
        (dict(x=views.x, y=views.y, placed=placed), r"at least two views"),
        (dict(base, views=[(moved, 45, 0, 0)]), r"views\[0\]: expected \(grid, turn, columns, rows\)"),
        (dict(base, views=[(moved, 0, 1.5, 0)]), r"views\[0\]: expected"),
        (dict(base, views=[(moved, 0, 1)]), r"views\[0\]: expected"),
        (dict(base, views=[(moved[:3], 0, 1, 0)]), r"views\[0\]: expected shape"),
        (dict(base, views=moved), r"views: expected a list"),
        (dict(base, views=[(turned, 180, 0, 0)]),
         r"view 1, its marks fit a turn of 90 degrees, not 180"),
        (dict(base, scale_ppm=1e5), r"scale_ppm: expected a finite number of ppm, \|S\| < 1e5"),
        # Rows 20 mm apart, columns 10 mm: no square lattice.
        (dict(base, y=views.y * 2), r"self-calibration failed: the design grid is not a square"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            motorcal.selfcal(**kwargs)
    # A view refused is named by its grid's shape and its numbers, not printed whole.
    for views_given, shown in [([(moved, 45, 0, 0)], "(ndarray of shape (21, 21, 2), 45, 0, 0)"),
                               ([(moved, 0, 1)], "(ndarray of shape (21, 21, 2), 0, 1)"),
                               (moved, "ndarray of shape (21, 21, 2)")]:
        with pytest.raises(ValueError) as refused:
            motorcal.selfcal(**dict(base, views=views_given))
        assert "\n" not in str(refused.value) and str(refused.value).endswith("got " + shown)
    with pytest.raises(TypeError):
        motorcal.selfcal(views.x, views.y, placed, turned, moved)  # keyword-only


def test_views_are_the_shorthands(views):
    """views=[(grid, turn, columns, rows), ...] is the shorthands' solve, bit
    for bit; an omitted move is found from the readings."""
    placed, turned, moved = views.readings
    named = views.solve()
    inferred = motorcal.selfcal(x=views.x, y=views.y, placed=placed, turned=turned, moved=moved)
    general = motorcal.selfcal(x=views.x, y=views.y,
                               views=[(placed, 0, 0, 0), (turned, 90, 0, 0), (moved, 0, 1, 0)])
    for r in (inferred, general):
        np.testing.assert_array_equal(r.plate, named.plate)
        np.testing.assert_array_equal(r.plate_uncertainty, named.plate_uncertainty)
        np.testing.assert_array_equal(r.residual_rms, named.residual_rms)
    assert named.view_names == ("placed", "turned", "moved")
    assert general.view_names == ("view 1", "view 2", "view 3")
    assert inferred.move.tolist() == [[0, 0], [0, 0], [1, 0]]
    assert general.turn_degrees.tolist() == [0, 90, 0]


def test_a_half_turn_lowers_the_plates_error():
    """A fourth view turned by 180 degrees, on the same readings of the three:
    the plate's error against the truth drops, over a few seeds."""
    three = four = 0.0
    for seed in range(1, 5):
        v = Views(seed=seed, half_turn=True)
        placed, turned, moved, half = v.readings
        r3 = v.solve()
        r4 = motorcal.selfcal(x=v.x, y=v.y, placed=placed, turned=turned, moved=moved,
                              views=[(half, 180, 0, 0)])
        three += v.rms_after_gauge(r3.plate_error)
        four += v.rms_after_gauge(r4.plate_error)
        assert r4.view_names == ("placed", "turned", "moved", "view 1")
        assert r4.used.shape == (4, 21, 21) and r4.offset.shape == (4, 2)
        assert r4.plate_uncertainty_rms < r3.plate_uncertainty_rms
    assert four < 0.95 * three


def test_plate_uncertainty_is_stated(views):
    r = views.solve()
    u = r.plate_uncertainty
    assert u.shape == (21, 21, 2) and (u > 0).all() and not u.flags.writeable
    lengths = np.sqrt(np.sum(u ** 2, axis=-1))
    assert r.plate_uncertainty_rms == pytest.approx(math.sqrt(np.mean(lengths ** 2)), rel=1e-12)
    assert r.plate_uncertainty_max == pytest.approx(lengths.max(), rel=1e-12)
    assert r.noise_propagation_ratio == pytest.approx(
        r.plate_uncertainty_rms / (math.sqrt(2) * r.noise_estimate), rel=1e-12)
    # Against the truth: the plate's error after the gauge is of the stated size.
    assert 0.5 < views.rms_after_gauge(r.plate_error) / r.plate_uncertainty_rms < 2.0
    d = r.as_dict()["plate_uncertainty"]
    assert d["rms"] == r.plate_uncertainty_rms and len(d["per_node"]) == 21 * 21
