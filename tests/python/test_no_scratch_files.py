"""Cell numbers and pickles are made in memory: no scratch file, whatever $TMPDIR is."""

import os
import pickle
import resource
import subprocess
import sys

import numpy as np
import pytest

import motorcal
from conftest import PITCH, Stage

# Corrects with return_cell and pickles in a child process; prints both
# results, pickled, on stdout (a pipe, which no file-size limit touches).
CHILD = r"""
import pickle, sys
import numpy as np
import motorcal
from conftest import Stage

stage = Stage(9, 12, 20240501)
c = stage.calibrator
c.set_motor_point(4, 5, (0.0, 0.0))  # unmeasured: its cells fail
c.calculate()
out = {d: getattr(c, d)(stage.queries, return_cell=True, threads=3) for d in ("forward", "backward")}
copy = pickle.loads(pickle.dumps(c))
out["copy"] = {d: getattr(copy, d)(stage.queries, return_cell=True) for d in ("forward", "backward")}
out["records"] = [tuple(getattr(x, d)) for x in (c, copy) for d in ("forward_records", "backward_records")]
sys.stdout.buffer.write(pickle.dumps(out))
"""


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def _run_child(tmp_path, tmpdir, limit=False):
    env = dict(os.environ)
    env.pop("TMPDIR", None)
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                          timeout=120, preexec_fn=_limit_file_size if limit else None,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


def _same(a, b):
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


def _read_only(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o500)
    return folder


@pytest.mark.parametrize("tmpdir,limit", [
    (None, False),                       # TMPDIR unset
    ("missing/folder", False),           # TMPDIR names no folder
    ("not-a-folder", False),             # TMPDIR names a file
    ("read-only", False),                # a folder nothing can be created in (but by root)
    (".", True),                         # no file may grow beyond 0 bytes
], ids=["unset", "missing", "file", "read-only", "file-size-limit"])
def test_cells_and_pickles_need_no_scratch_folder(tmp_path, tmpdir, limit):
    if tmpdir == "read-only":
        tmpdir = _read_only(tmp_path)
    elif tmpdir == "not-a-folder":
        (tmp_path / tmpdir).write_text("")
        tmpdir = tmp_path / tmpdir
    elif tmpdir is not None:
        tmpdir = tmp_path / tmpdir
    before = sorted(p.name for p in tmp_path.rglob("*"))
    got = _run_child(tmp_path, tmpdir, limit)
    assert sorted(p.name for p in tmp_path.rglob("*")) == before
    want = _run_child(tmp_path, tmp_path)  # an ordinary, writable TMPDIR
    for d in ("forward", "backward"):
        for g, w, k in zip(got[d], want[d], got["copy"][d]):
            _same(g, w)
            _same(k, w)
        assert (got[d][2] == -1).sum() < len(got[d][2])
    for g, w in zip(got["records"], want["records"]):
        for a, b in zip(g, w):
            _same(a, b)


def _records(c, direction):
    return getattr(c, f"{direction}_records")


def _assert_records_identical(a, b):
    for direction in ("forward", "backward"):
        for x, y in zip(_records(a, direction), _records(b, direction)):
            _same(np.asarray(x), np.asarray(y))


def _failed_stage():
    stage = Stage(7, 8, 11)
    c = stage.calibrator
    c.set_motor_point(3, 3, (0.0, 0.0))
    c.calculate()
    return c


def _odd_values(tmp_path):
    # Records with values a file holds: NaN of either sign, infinities, -0.
    c = _failed_stage()
    c.save_forward(tmp_path / "f")
    text = (tmp_path / "f").read_text().splitlines()
    replace = {"CALI_FOR_START_POS_X_00": "-nan", "CALI_FOR_END_POS_Y_01": "inf",
               "CALI_FOR_COEFFICIENT_02_04": "nan", "CALI_FOR_REGION_X_03_01": "-0.0",
               "CALI_FOR_COEFFICIENT_04_00": "-inf"}
    text = [f"{line.split('=')[0]}={replace[line.split('=')[0]]}"
            if line.split("=")[0] in replace else line for line in text]
    (tmp_path / "f").write_text("\n".join(text) + "\n")
    c.load_forward(tmp_path / "f")
    assert np.signbit(c.forward_records.box[0, 0, 0]) and np.isnan(c.forward_records.box[0, 0, 0])
    return c


@pytest.mark.parametrize("make", [lambda tmp: _failed_stage(), _odd_values],
                         ids=["failed cells", "nan inf and signed zeros"])
def test_pickled_records_come_back_bit_for_bit(tmp_path, make):
    c = make(tmp_path)
    assert c.failed_cells
    copy = pickle.loads(pickle.dumps(c))
    _assert_records_identical(copy, c)
    # Calculated failed cells have empty regions (NaN here), loaded ones four
    # (0, 0) corners: each stays as it was.
    assert np.isnan(copy.forward_records.region).any() == (make is not _odd_values)
    assert repr(copy) == repr(c)


def test_first_version_pickles_still_load():
    c = _failed_stage()
    rows = []
    for direction in ("forward", "backward"):
        r = _records(c, direction)
        region = np.nan_to_num(r.region, nan=0.0).reshape(-1, 8)
        rows.append(np.hstack([r.box.reshape(-1, 4), r.coefficients.reshape(-1, 9), region]))
    rows_count, columns = c.shape
    state = (1, c.index, rows_count, columns, c.design, c.motor, rows[0], rows[1])
    old = motorcal.Calibrator.__new__(motorcal.Calibrator)
    old.__setstate__(state)
    probe = np.random.default_rng(3).uniform(-PITCH, 8 * PITCH, (500, 2))
    for direction in ("forward", "backward"):
        a = getattr(c, direction)(probe, return_cell=True)
        b = getattr(old, direction)(probe, return_cell=True)
        for x, y in zip(a, b):
            _same(x, y)


@pytest.mark.parametrize("damage", [
    lambda s: s[:6] + (s[6].split(b"\n", 1)[1],) + s[7:],    # no count: no records
    lambda s: s[:6] + ("text",) + s[7:],                      # not bytes
    lambda s: s[:7] + (s[7][:-1],) + s[8:],                   # corners of fewer records
    lambda s: s[:8] + (np.array([[10**6, 0, 0]], np.uint64),) + s[9:],  # NaN of no record
    lambda s: s[:8] + (np.array([[0, 21, 0]], np.uint64),) + s[9:],     # NaN of no field
    lambda s: s[:8] + (np.zeros(3, np.uint64),) + s[9:],      # wrong shape
    lambda s: s[:6] + (s[6][:len(s[6]) // 2],) + s[7:],      # forward text cut in half
    lambda s: s[:9] + (s[9][:-40],) + s[10:],                  # backward text cut short
    lambda s: s[:9] + (s[9].replace(b"=", b"=1", 1),) + s[10:],  # a count altered
    lambda s: s[:9],                                           # no backward records
    lambda s: ("x",),
    lambda s: (2.0,) + s[1:],                                  # a version not an int
    lambda s: s[:1] + ("index",) + s[2:],
], ids=["count", "str", "corners", "record", "field", "shape", "cut", "cut-backward", "altered",
        "one-direction", "x", "float-version", "str-index"])
def test_damaged_state_raises_value_error(damage):
    state = _failed_stage().__getstate__()
    c = motorcal.Calibrator.__new__(motorcal.Calibrator)
    with pytest.raises(ValueError):
        c.__setstate__(damage(state))
    # Into a live calibrator too, which is then left as it was.
    live = _failed_stage()
    before = live.__getstate__()
    with pytest.raises(ValueError):
        live.__setstate__(damage(state))
    _assert_records_identical(live, _failed_stage())
    assert repr(live) == repr(_failed_stage()) and len(live.__getstate__()) == len(before)


def test_state_restores_into_a_live_calibrator():
    source = _failed_stage()
    target = motorcal.Calibrator(5)
    target.set_design_grid(rows=[0, 1], columns=[0, 1])
    target.__setstate__(source.__getstate__())
    _assert_records_identical(target, source)
    assert repr(target) == repr(source)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol_pickles_or_refuses(protocol):
    c = _failed_stage()
    copy = pickle.loads(pickle.dumps(c, protocol=protocol))
    _assert_records_identical(copy, c)
    assert repr(copy) == repr(c)
    stage = Stage(4, 5, 3)
    grid = stage.calibrator.design.reshape(4, 5, 2)
    refused = [motorcal.Calculator(),
               motorcal.fit(x=grid[0, :, 0], y=grid[:, 0, 1], motor=stage.motor.reshape(4, 5, 2))]
    for obj in refused:
        with pytest.raises(TypeError, match="cannot pickle 'motorcal."):
            pickle.dumps(obj, protocol=protocol)


def test_pickles_keep_their_bytes_at_protocol_two_and_up():
    # The stream of protocol 2 and later is what it was before __reduce__
    # came in: the class, then __setstate__ of the state.
    c = _failed_stage()
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(c, protocol=protocol)
        assert b"__newobj__" not in data and b"copyreg" not in data
        assert b"Calibrator" in data
