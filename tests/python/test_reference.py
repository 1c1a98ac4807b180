"""The binding gives exactly what the C++ interface gives, however the calibrator was obtained."""

import copy
import pickle

import numpy as np
import pytest

import motorcal
from conftest import assert_same_bits, run_reference


def _via_files(calibrator, tmp_path):
    """A new calibrator that holds only what the four files kept."""
    calibrator.save_design(tmp_path / "stage.design")
    calibrator.save_motor(tmp_path / "stage.motor")
    calibrator.save_forward(tmp_path / "stage.fwd")
    calibrator.save_backward(tmp_path / "stage.bwd")
    loaded = motorcal.Calibrator()
    loaded.load_design(tmp_path / "stage.design")
    loaded.load_motor(tmp_path / "stage.motor")
    loaded.load_forward(tmp_path / "stage.fwd")
    loaded.load_backward(tmp_path / "stage.bwd")
    return loaded


def _recalculated_from_files(calibrator, tmp_path):
    """Grids through files, then calibrated anew."""
    loaded = _via_files(calibrator, tmp_path)
    loaded.calculate()
    return loaded


OBTAINED = {
    "as calibrated": lambda c, tmp: c,
    "copy.copy": lambda c, tmp: copy.copy(c),
    "copy.deepcopy": lambda c, tmp: copy.deepcopy(c),
    "pickle": lambda c, tmp: pickle.loads(pickle.dumps(c, pickle.HIGHEST_PROTOCOL)),
    "result files": _via_files,
    "grid files, recalculated": _recalculated_from_files,
}


@pytest.fixture(scope="module")
def reference(stage):
    return run_reference(stage.rows, stage.columns, stage.motor, stage.queries, stage.queries)


def test_failed_count_matches(stage, reference):
    assert stage.failed == reference[0]


@pytest.mark.parametrize("how", OBTAINED)
@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_corrections_match_cpp_bit_for_bit(stage, reference, tmp_path, how, direction):
    calibrator = OBTAINED[how](stage.calibrator, tmp_path)
    corrected, found = getattr(calibrator, direction)(stage.queries)
    expected, expected_found = reference[1] if direction == "forward" else reference[2]
    assert found.dtype == np.bool_
    assert np.array_equal(found, expected_found)
    assert_same_bits(corrected, expected)
    # The stage is meant to exercise both outcomes.
    assert found.any() and not found.all()


def test_reference_sees_failed_cells(stage):
    """A degenerate cell is counted the same way on both sides."""
    motor = stage.motor.copy()
    columns = len(stage.columns)
    motor[2 * columns + 4] = motor[2 * columns + 3]  # cell (1, 3) gets two equal corners
    calibrator = motorcal.Calibrator()
    calibrator.set_design_grid(rows=stage.rows, columns=stage.columns)
    calibrator.set_motor(motor)
    failed = calibrator.calculate()
    expected = run_reference(stage.rows, stage.columns, motor, stage.queries, stage.queries)
    assert failed == expected[0] >= 1
    assert (1, 3) in calibrator.failed_cells
    corrected, found = calibrator.forward(stage.queries)
    assert np.array_equal(found, expected[1][1])
    assert_same_bits(corrected, expected[1][0])
