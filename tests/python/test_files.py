"""Grid and result files from Python: round trips, path types, OSError naming the path."""

import errno
import os
import pathlib

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits


class FsPath:
    """A minimal os.PathLike of the caller's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


PATH_TYPES = {
    "str": str,
    "pathlib.Path": pathlib.Path,
    "bytes": os.fsencode,
    "os.PathLike": lambda p: FsPath(str(p)),
}


@pytest.mark.parametrize("kind", PATH_TYPES)
def test_grid_round_trip_is_bit_exact(stage, tmp_path, kind):
    as_path = PATH_TYPES[kind]
    stage.calibrator.save_design(as_path(tmp_path / "d.grid"))
    stage.calibrator.save_motor(as_path(tmp_path / "m.grid"))
    c = motorcal.Calibrator()
    c.load_design(as_path(tmp_path / "d.grid"))
    c.load_motor(as_path(tmp_path / "m.grid"))
    assert c.shape == stage.calibrator.shape
    assert_same_bits(c.design, stage.calibrator.design)
    assert_same_bits(c.motor, stage.calibrator.motor)


@pytest.mark.parametrize("kind", PATH_TYPES)
def test_result_round_trip_corrects_identically(stage, tmp_path, kind):
    as_path = PATH_TYPES[kind]
    stage.calibrator.save_forward(as_path(tmp_path / "f.result"))
    stage.calibrator.save_backward(as_path(tmp_path / "b.result"))
    c = motorcal.Calibrator()  # no grid at all: records only
    c.load_forward(as_path(tmp_path / "f.result"))
    c.load_backward(as_path(tmp_path / "b.result"))
    for direction in ("forward", "backward"):
        got = getattr(c, direction)(stage.queries)
        want = getattr(stage.calibrator, direction)(stage.queries)
        assert_same_bits(got[0], want[0])
        assert np.array_equal(got[1], want[1])


def test_design_file_text(tmp_path):
    """The grid file format: counts, then one "x,y" line per point, six decimals at least."""
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[0, 10], columns=[0, 5])
    c.save_design(tmp_path / "d")
    assert (tmp_path / "d").read_text() == (
        "ROW_COUNT,2\nCOL_COUNT,2\n"
        "0.000000,0.000000\n5.000000,0.000000\n0.000000,10.000000\n5.000000,10.000000\n")


def test_handwritten_result_file_with_c8(tmp_path):
    """A record whose c8 is 2 and box (0, 0)-(4, 4): (2, 4) corrects to (1, 2)."""
    fields = {"START_POS_X_00": 0, "START_POS_Y_00": 0, "END_POS_X_00": 4, "END_POS_Y_00": 4}
    for j, value in enumerate([1, 0, 0, 0, 1, 0, 0, 0, 2]):
        fields[f"COEFFICIENT_00_{j:02d}"] = value
    text = "CALIBRATE_COUNT=1\n" + "".join(f"CALI_{k}={v}\n" for k, v in fields.items())
    (tmp_path / "f").write_text(text)
    c = motorcal.Calibrator()
    c.load_forward(tmp_path / "f")
    corrected, found = c.forward([[2, 4], [5, 5]])
    assert found.tolist() == [True, False]
    assert corrected.tolist() == [[1, 2], [5, 5]]
    assert c.failed_cells == []  # no region keys, but a real box: not a failed cell


def test_failed_cell_survives_result_file(tmp_path):
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[100, 110, 120], columns=[100, 110, 120])
    motor = c.design.copy()
    motor[7] = motor[6]
    c.set_motor(motor)
    assert c.calculate() == 1
    c.save_forward(tmp_path / "f")
    loaded = motorcal.Calibrator()
    loaded.set_design_grid(rows=[100, 110, 120], columns=[100, 110, 120])
    loaded.load_forward(tmp_path / "f")
    assert loaded.failed_cells == c.failed_cells == [(1, 0)]


def test_non_ascii_path(tmp_path):
    path = tmp_path / "Kalibrierung ä µm.result"
    c = motorcal.Calibrator()
    c.set_design_grid(rows=[0, 1], columns=[0, 1])
    c.calculate()
    c.save_forward(path)
    assert path.exists()
    c.load_forward(str(path))


LOADS = ["load_design", "load_motor", "load_forward", "load_backward"]
SAVES = ["save_design", "save_motor", "save_forward", "save_backward"]


def _calibrated():
    c = motorcal.Calibrator(2)
    c.set_design_grid(rows=[0, 1], columns=[0, 1, 2])
    c.set_motor(c.design * 1.01)
    c.calculate()
    return c


def _snapshot(c):
    probe = np.array([[0.5, 0.5], [1.5, 0.5]])
    return (c.shape, c.design.tobytes(), c.motor.tobytes(),
            c.forward(probe)[0].tobytes(), c.backward(probe)[0].tobytes())


@pytest.mark.parametrize("method", LOADS)
@pytest.mark.parametrize("kind", PATH_TYPES)
def test_missing_file_raises_file_not_found_naming_path(tmp_path, method, kind):
    path = PATH_TYPES[kind](tmp_path / "no such file")
    c = _calibrated()
    before = _snapshot(c)
    with pytest.raises(FileNotFoundError) as info:
        getattr(c, method)(path)
    assert info.value.filename == os.fspath(path)
    assert "no such file" in str(info.value)
    assert _snapshot(c) == before


@pytest.mark.parametrize("method", LOADS)
def test_folder_instead_of_file_raises_is_a_directory(tmp_path, method):
    with pytest.raises(IsADirectoryError) as info:
        getattr(_calibrated(), method)(tmp_path)
    assert info.value.filename == str(tmp_path)


@pytest.mark.parametrize("method", SAVES)
@pytest.mark.parametrize("kind", PATH_TYPES)
def test_unwritable_path_raises_os_error_naming_path(tmp_path, method, kind):
    path = PATH_TYPES[kind](tmp_path / "missing folder" / "file")
    with pytest.raises(OSError) as info:
        getattr(_calibrated(), method)(path)
    assert info.value.filename == os.fspath(path)
    assert "missing folder" in str(info.value)
    assert not (tmp_path / "missing folder").exists()


@pytest.mark.parametrize("method", SAVES)
def test_failed_save_keeps_previous_file(tmp_path, method):
    target = tmp_path / "target"
    target.mkdir()  # a folder where the file should go: cannot be replaced by a file
    with pytest.raises(OSError):
        getattr(_calibrated(), method)(target)
    assert target.is_dir()


@pytest.mark.parametrize("method, grid", [("save_motor", "motor"), ("save_design", "design")])
def test_grid_not_matching_counts_raises_value_error(tmp_path, method, grid):
    c = _calibrated()  # 2 x 3
    # A 2 x 2 grid file sets both counts and leaves the other grid's 6 points.
    two_by_two = _write(tmp_path / "g", "ROW_COUNT,2\nCOL_COUNT,2\n0,0\n1,0\n0,1\n1,1\n")
    getattr(c, "load_design" if grid == "motor" else "load_motor")(two_by_two)
    with pytest.raises(ValueError, match="nothing written"):
        getattr(c, method)(tmp_path / "out")
    assert not (tmp_path / "out").exists()


def _write(path, text):
    path.write_text(text)
    return path


@pytest.mark.parametrize("method", LOADS + SAVES)
@pytest.mark.parametrize("bad", [None, 3, ["a"]])
def test_path_of_wrong_type_raises_type_error(method, bad):
    with pytest.raises(TypeError):
        getattr(_calibrated(), method)(bad)


def _link_loop(tmp_path):
    os.symlink(tmp_path / "loop b", tmp_path / "loop a")
    os.symlink(tmp_path / "loop a", tmp_path / "loop b")
    return str(tmp_path / "loop a")


# Paths for which the library gives no reason of its own: the error still
# carries the binding's text, the path and the system's errno.
UNUSABLE_PATHS = {
    "empty path": (lambda tmp_path: "", errno.ENOENT),
    "link loop": (_link_loop, errno.ELOOP),
}


@pytest.mark.parametrize("method", LOADS + SAVES)
@pytest.mark.parametrize("case", UNUSABLE_PATHS)
def test_unusable_path_raises_with_text_path_and_errno(tmp_path, method, case):
    make_path, expected = UNUSABLE_PATHS[case]
    path = make_path(tmp_path)
    with pytest.raises(OSError) as info:
        getattr(_calibrated(), method)(path)
    assert info.value.errno == expected
    assert info.value.filename == path
    text = str(info.value)
    assert ("cannot read" if method.startswith("load") else "cannot write") in text
    assert os.strerror(expected) in text and "None" not in text
