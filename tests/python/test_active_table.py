"""--active-table: a plate measured again with the controller's table active,
on a simulated stage and controller (bilinear between nodes, edge values
held), judged against the true stage."""

import json
import os
import subprocess

import numpy as np
import pytest

import motorcal

SEED = 20240611  # fixed
PITCH = 5.0  # mm
X = np.arange(41) * PITCH  # 41 x 25 marks, 200 x 120 mm
Y = np.arange(25) * PITCH
DESIGN = np.stack(np.meshgrid(X, Y), axis=-1)
# The table's nodes: 2.5 mm over the plate and a pitch around it.
ORIGIN, STEP, COUNT = (-5.0, -5.0), 2.5, (89, 57)
NODES = ["--origin", str(ORIGIN[0]), str(ORIGIN[1]), "--step", str(STEP),
         "--count", str(COUNT[0]), str(COUNT[1]), "--outside", "clamp"]


def stage(p):
    """The true stage, design (mm) to motor (mm): an offset, +15 / -8 ppm,
    20 urad out of square, a bow of a few micrometres with a cubic part."""
    u, v = p[..., 0] / X[-1] - 0.5, p[..., 1] / Y[-1] - 0.5
    x = 0.02 + p[..., 0] * (1 + 15e-6) + 20e-6 * p[..., 1] + 4e-3 * v * v + 1.5e-3 * u ** 3
    y = -0.01 + p[..., 1] * (1 - 8e-6) - 3e-3 * u * u + 1e-3 * u * v
    return np.stack([x, y], axis=-1)


class Controller:
    """A backward table as a controller applies it: commanded p moves the
    motors to p + table(p) / scale, bilinear between the nodes, edge values
    held; nodes in node units (p * node_scale)."""

    def __init__(self, origin, step, values, scale=1.0, node_scale=1.0):
        self.origin, self.step = np.asarray(origin, float), np.asarray(step, float)
        self.values, self.scale, self.node_scale = values, scale, node_scale  # (ny, nx, 2)

    def offset(self, p):
        ny, nx = self.values.shape[:2]
        f = (p * self.node_scale - self.origin) / self.step
        fx, fy = np.clip(f[..., 0], 0, nx - 1), np.clip(f[..., 1], 0, ny - 1)
        i, j = np.minimum(fx.astype(int), nx - 2), np.minimum(fy.astype(int), ny - 2)
        tx, ty = (fx - i)[..., None], (fy - j)[..., None]
        v = self.values
        return ((1 - tx) * (1 - ty) * v[j, i] + tx * (1 - ty) * v[j, i + 1]
                + (1 - tx) * ty * v[j + 1, i] + tx * ty * v[j + 1, i + 1]) / self.scale

    def motor(self, p):
        return p + self.offset(p)

    def commanded(self, motor):
        """The commanded position that puts the motors at motor."""
        r = motor.copy()
        for _ in range(50):
            r = motor - self.offset(r)
        return r


def read_csv(path, scale=1.0, node_scale=1.0):
    a = np.loadtxt(path, delimiter=",", skiprows=1)
    nx = int(np.sum(a[:, 1] == a[0, 1]))
    v = a[:, 2:4].reshape(-1, nx, 2)
    return Controller(a[0, :2], (a[1, 0] - a[0, 0], a[nx, 1] - a[0, 1]), v, scale, node_scale)


def tool():
    exe = os.environ.get("MOTORCAL_TOOL")
    if not exe:
        pytest.skip("MOTORCAL_TOOL is not set (ctest sets it)")
    return exe


def run(*args, ok=(0,)):
    r = subprocess.run([tool(), *map(str, args)], capture_output=True, text=True, timeout=120)
    assert r.returncode in ok, r.stderr
    return r


def save_grid(path, points):
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=Y, columns=X)
    cal.set_motor(points)
    cal.save_motor(path)


def table_error(controller):
    """RMS and largest distance between where the compensated stage goes and
    where it should, over points between the nodes inside the plate."""
    rng = np.random.default_rng(SEED + 9)
    p = np.stack([rng.uniform(0, X[-1], 20000), rng.uniform(0, Y[-1], 20000)], axis=-1)
    d = np.linalg.norm(controller.motor(p) - stage(p), axis=-1)
    return float(np.sqrt(np.mean(d * d))), float(d.max())


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """The first mapping: the plate measured without compensation, its table
    T0, and the same plate measured again with T0 active (the same noise)."""
    tmp = tmp_path_factory.mktemp("active")
    tool()
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=Y, columns=X)
    cal.save_design(tmp / "design.grid")
    noise = np.random.default_rng(SEED).normal(0.0, 1e-4, DESIGN.shape)  # 0.1 um
    marks = stage(DESIGN) + noise
    save_grid(tmp / "marks.grid", marks)
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "marks.grid", "--fit",
        "--forward", tmp / "f0.cal", "--backward", tmp / "b0.cal")
    run("table", "--backward", tmp / "b0.cal", *NODES, "-o", tmp / "t0.csv")
    run("table", "--backward", tmp / "b0.cal", *NODES, "--scale", 10, "--node-scale", 1000,
        "--format", "matrix", "-o", tmp / "t0.txt")
    t0 = read_csv(tmp / "t0.csv")
    save_grid(tmp / "again.grid", t0.commanded(marks))
    return tmp, t0


def test_the_table_from_a_compensated_measurement_is_the_uncompensated_one(work):
    tmp, t0 = work
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "again.grid", "--fit",
        "--active-table", tmp / "t0.csv", "--forward", tmp / "f1.cal", "--backward", tmp / "b1.cal")
    run("table", "--backward", tmp / "b1.cal", *NODES, "-o", tmp / "t1.csv")
    before, after = table_error(t0), table_error(read_csv(tmp / "t1.csv"))
    assert before[0] < 0.2e-3  # the first table is good: 0.2 um RMS
    assert after[0] <= 1.05 * before[0] and after[1] <= 1.05 * before[1]
    # Without --active-table the re-measurement looks like a perfect stage,
    # and its table would throw the compensation away.
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "again.grid", "--fit",
        "--forward", tmp / "f2.cal", "--backward", tmp / "b2.cal")
    run("table", "--backward", tmp / "b2.cal", *NODES, "-o", tmp / "t2.csv")
    assert table_error(read_csv(tmp / "t2.csv"))[0] > 10 * before[0]


def test_a_matrix_table_with_scales_composes_alike(work):
    tmp, _ = work
    run("fit", "--design", tmp / "design.grid", "--motor", tmp / "again.grid",
        "--active-table", tmp / "t0.csv", "-o", tmp / "fit_csv.grid")
    run("fit", "--design", tmp / "design.grid", "--motor", tmp / "again.grid",
        "--active-table", tmp / "t0.txt", "--node-scale", 1000, "-o", tmp / "fit_matrix.grid")
    a, b = motorcal.Calibrator(), motorcal.Calibrator()
    a.load_motor(tmp / "fit_csv.grid")
    b.load_motor(tmp / "fit_matrix.grid")
    # The matrix's offsets are tenths (--scale 10), written with all digits.
    np.testing.assert_allclose(a.motor, b.motor, rtol=0, atol=1e-12)
    # The scale is in the matrix; a different one given back is refused.
    r = run("fit", "--design", tmp / "design.grid", "--motor", tmp / "again.grid",
            "--active-table", tmp / "t0.txt", "--scale", 1, "--node-scale", 1000,
            "-o", tmp / "x.grid", ok=(1,))
    assert "written with scale" in r.stderr


def test_tolerance_judges_the_compensated_stage(work):
    tmp, _ = work
    # Measured with the table active, the marks lie on the design within the
    # table's own error; without it, the stage's micrometres show.
    compensated = run("report", "--design", tmp / "design.grid", "--motor", tmp / "again.grid",
                      "--active-table", tmp / "t0.csv", "--tolerance", 1e-3)
    assert "\ntolerance      largest " in compensated.stdout
    assert ": pass " in compensated.stdout
    run("report", "--design", tmp / "design.grid", "--motor", tmp / "marks.grid",
        "--tolerance", 1e-3, ok=(3,))
    assert "\nactive table   " in compensated.stdout
    # The report itself is of the composed readings: that of the marks
    # measured without compensation.
    composed = json.loads(run("report", "--design", tmp / "design.grid", "--motor",
                              tmp / "again.grid", "--active-table", tmp / "t0.csv",
                              "--json").stdout)
    plain = json.loads(run("report", "--design", tmp / "design.grid", "--motor",
                           tmp / "marks.grid", "--json").stdout)
    for key in ("scale_x_ppm", "scale_y_ppm", "orthogonality_urad", "rotation_urad"):
        assert abs(composed["linear"][key] - plain["linear"][key]) < 1e-3, key
    assert abs(composed["noise_estimate"] - plain["noise_estimate"]) < 1e-3 * plain["noise_estimate"]


def test_python_composes_as_the_tool(work):
    tmp, t0 = work
    again = motorcal.Calibrator()
    again.load_motor(tmp / "again.grid")
    measured = again.motor_grid
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "again.grid", "--fit",
        "--active-table", tmp / "t0.txt", "--node-scale", 1000,
        "--forward", tmp / "tool.fwd", "--backward", tmp / "tool.bwd")
    cal = motorcal.Calibrator.from_grid(x=X, y=Y, motor=measured, fit=True,
                                        active_table=tmp / "t0.txt", table_node_scale=1000)
    cal.save_forward(tmp / "python.fwd")
    cal.save_backward(tmp / "python.bwd")
    for suffix in ("fwd", "bwd"):
        assert (tmp / f"python.{suffix}").read_bytes() == (tmp / f"tool.{suffix}").read_bytes()
    # fit(): the fitted grid and the report, tolerance on the readings as given.
    run("fit", "--design", tmp / "design.grid", "--motor", tmp / "again.grid",
        "--active-table", tmp / "t0.csv", "-o", tmp / "tool.grid")
    report = json.loads(run("report", "--design", tmp / "design.grid", "--motor",
                            tmp / "again.grid", "--active-table", tmp / "t0.csv",
                            "--tolerance", 1e-3, "--json").stdout)
    r = motorcal.fit(x=X, y=Y, motor=measured, active_table=str(tmp / "t0.csv"), tolerance=1e-3)
    grid = motorcal.Calibrator()
    grid.load_motor(tmp / "tool.grid")
    assert np.array_equal(r.fitted, grid.motor_grid)
    assert r.as_dict() == report
    # The composed readings are those measured without compensation.
    plain = motorcal.fit(x=X, y=Y, motor=stage(DESIGN) + np.random.default_rng(SEED).normal(
        0.0, 1e-4, DESIGN.shape))
    np.testing.assert_allclose(r.mean, plain.mean, rtol=0, atol=1e-12)


def test_python_refuses_what_the_tool_refuses(work, tmp_path):
    tmp, _ = work
    (tmp_path / "one.csv").write_text("x,y,dx\n0,0,1\n")
    with pytest.raises(ValueError, match="holds one axis's offsets"):
        motorcal.fit(x=X, y=Y, motor=DESIGN, active_table=tmp_path / "one.csv")
    with pytest.raises(ValueError, match="written with scale 10"):
        motorcal.fit(x=X, y=Y, motor=DESIGN, active_table=tmp / "t0.txt", table_scale=1)
    with pytest.raises(FileNotFoundError):
        motorcal.fit(x=X, y=Y, motor=DESIGN, active_table=tmp_path / "nothere.csv")
    with pytest.raises(ValueError, match="need active_table"):
        motorcal.Calibrator.from_grid(x=X, y=Y, motor=DESIGN, table_scale=10)
