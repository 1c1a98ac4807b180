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


def read_matrix(path, node_scale=1.0):
    lines = path.read_text().splitlines()
    origin = [float(v) for v in lines[0].split()[1:]]
    step = [float(v) for v in lines[1].split()[1:]]
    nx, ny = (int(v) for v in lines[2].split()[1:])
    scale = float(lines[3].split()[1])
    dx = np.array([[float(v) for v in line.split()] for line in lines[4:4 + ny]])
    dy = np.array([[float(v) for v in line.split()] for line in lines[5 + ny:5 + 2 * ny]])
    assert dx.shape == dy.shape == (ny, nx)
    return Controller(origin, step, np.stack([dx, dy], axis=-1), scale, node_scale)


TURN, SHIFT = np.radians(0.4), np.array([1.2, -0.4])  # the plate's mounting, mm


def turned(d):
    """The motors' position at plate point d: the plate turned by 0.4 deg and
    moved by SHIFT on the stage."""
    c, s = np.cos(TURN), np.sin(TURN)
    return stage(np.stack([c * d[..., 0] - s * d[..., 1] + SHIFT[0],
                           s * d[..., 0] + c * d[..., 1] + SHIFT[1]], axis=-1))


# Tables of a calibration with the mounting kept out: the default nodes (the
# largest rectangle inside the turned region, so that marks at the plate's
# edge lie past the nodes and get the edge values held), and a matrix in
# micrometres over a margin, zero at a corner of the plate.
@pytest.mark.parametrize("options, node_scale", [
    ([], 1.0),
    (["--origin", -5, -5, "--step", 2, "--count", 106, 66, "--outside", "clamp",
      "--scale", 1000, "--node-scale", 1000, "--decimals", 4, "--zero-at", 10, 10,
      "--format", "matrix"], 1000.0),
], ids=["default nodes", "matrix in um, zero at a corner"])
def test_a_turned_plate_measured_again_with_its_table_active(tmp_path, options, node_scale):
    tool()
    tmp = tmp_path
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=Y, columns=X)
    cal.save_design(tmp / "design.grid")
    rng = np.random.default_rng(SEED + 20)
    first = turned(DESIGN) + rng.normal(0.0, 1e-4, DESIGN.shape)
    save_grid(tmp / "first.grid", first)
    mapping = ["--fit", "--remove-mounting"]
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "first.grid", *mapping,
        "--forward", tmp / "f0.cal", "--backward", tmp / "b0.cal")
    suffix = "txt" if "matrix" in options else "csv"
    t0_path = tmp / f"t0.{suffix}"
    run("table", "--backward", tmp / "b0.cal", *options, "-o", t0_path)
    read = (lambda p: read_matrix(p, node_scale)) if suffix == "txt" else read_csv
    t0 = read(t0_path)
    # The second measurement, with fresh noise: the motors stood at again,
    # the controller read the commanded positions.
    again = turned(DESIGN) + rng.normal(0.0, 1e-4, DESIGN.shape)
    readings = t0.commanded(again)
    np.testing.assert_allclose(t0.motor(readings), again, rtol=0, atol=1e-12)
    save_grid(tmp / "again.grid", again)
    save_grid(tmp / "readings.grid", readings)
    given = ["--scale", 1000, "--node-scale", 1000] if suffix == "txt" else []
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "readings.grid", *mapping,
        "--active-table", t0_path, *given, "--forward", tmp / "f1.cal", "--backward", tmp / "b1.cal")
    run("calibrate", "--design", tmp / "design.grid", "--motor", tmp / "again.grid", *mapping,
        "--forward", tmp / "f2.cal", "--backward", tmp / "b2.cal")
    tables = {}
    for name in ("b1", "b2"):
        run("table", "--backward", tmp / f"{name}.cal", *options, "-o", tmp / f"{name}.{suffix}")
        tables[name] = read(tmp / f"{name}.{suffix}")
    if not options:
        # Marks at the plate's edge were read past the nodes.
        lo = t0.origin + 0.0
        hi = t0.origin + t0.step * (np.array(t0.values.shape[1::-1]) - 1)
        assert np.any((readings < lo) | (readings > hi))
    # The truth of a table: the commanded position c is the plate point d of
    # the moved design (c = A d + b, the fitted mounting) and should put the
    # motors at turned(d); with --zero-at, up to the offset at the zero point.
    moved = motorcal.fit(x=X, y=Y, motor=again, remove_mounting=True).moved_design
    a = np.linalg.lstsq(np.c_[DESIGN.reshape(-1, 2), np.ones(DESIGN[..., 0].size)],
                        moved.reshape(-1, 2), rcond=None)[0]
    d = np.stack([rng.uniform(0, X[-1], 20000), rng.uniform(0, Y[-1], 20000)], axis=-1)
    c = np.c_[d, np.ones(len(d))] @ a
    home = np.array([[10.0, 10.0]]) if "--zero-at" in options else None

    def error(controller):
        e = controller.motor(c) - turned(d)
        if home is not None:
            e -= controller.offset(home) - (turned(np.linalg.solve(a[:2].T, (home - a[2]).T).T)
                                            - home)
        r = np.linalg.norm(e, axis=-1)
        return float(np.sqrt(np.mean(r * r))), float(r.max())

    plain, composed = error(tables["b2"]), error(tables["b1"])
    assert plain[0] < 0.5e-3  # the table from uncompensated readings: 0.5 um RMS
    assert composed[0] <= 1.05 * plain[0] and composed[1] <= 1.05 * plain[1]


@pytest.mark.parametrize("form", ["csv", "matrix"])
def test_readings_composed_bilinear_with_the_edge_values_held(tmp_path, form):
    # A table over the middle of the plate only, with offsets that vary
    # strongly from node to node: most marks lie beside, above or below the
    # nodes, or past a corner, and get the values of the nearest edge.
    rng = np.random.default_rng(SEED + 30)
    origin, step, (nx, ny) = np.array([52.5, 31.0]), np.array([20.0, 15.0]), (4, 3)
    values = rng.uniform(-0.05, 0.05, (ny, nx, 2))
    scale, node_scale = (1.0, 1.0) if form == "csv" else (1000.0, 10.0)
    path = tmp_path / f"table.{form}"
    if form == "csv":
        path.write_text("x,y,dx,dy\n" + "".join(
            f"{origin[0] + i * step[0]!r},{origin[1] + j * step[1]!r},"
            f"{values[j, i, 0]!r},{values[j, i, 1]!r}\n" for j in range(ny) for i in range(nx)))
    else:
        rows = lambda axis: "".join(" ".join(repr(v * scale) for v in values[j, :, axis]) + "\n"
                                    for j in range(ny))
        o, s = origin * node_scale, step * node_scale
        path.write_text(f"origin {o[0]!r} {o[1]!r}\nstep {s[0]!r} {s[1]!r}\ncount {nx} {ny}\n"
                        f"scale {scale!r}\n" + rows(0) + "\n" + rows(1))
    controller = Controller(origin * node_scale, step * node_scale, values * scale, scale,
                            node_scale)
    readings = stage(DESIGN) + rng.normal(0.0, 1e-4, DESIGN.shape)
    f = (readings * node_scale - controller.origin) / controller.step
    assert (f < 0).any() and (f[..., 0] > nx - 1).any() and (f[..., 1] > ny - 1).any()
    given = {} if form == "csv" else {"table_node_scale": node_scale}
    r = motorcal.fit(x=X, y=Y, motor=readings, active_table=path, **given)
    np.testing.assert_allclose(r.mean, controller.motor(readings), rtol=0, atol=1e-12)
