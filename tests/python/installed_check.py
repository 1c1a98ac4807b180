"""Run with PYTHONPATH at an installed prefix's lib/python3/dist-packages:
checks that the module, its stub and the library it loads all come from there."""

import os
import sys

import numpy as np

site = os.path.realpath(sys.argv[1])
prefix = os.path.realpath(sys.argv[2])

import motorcal  # noqa: E402

module = os.path.realpath(motorcal.__file__)
assert os.path.dirname(module) == site, f"module loaded from {module}, not {site}"
assert os.path.isfile(os.path.join(site, "motorcal.pyi")), "stub not installed beside the module"
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libmotorcal" in line}
for library in libraries:
    assert os.path.realpath(library).startswith(prefix + os.sep), f"{library} is not the installed one"

c = motorcal.Calibrator()
c.set_design_grid(rows=[0, 1], columns=[0, 1])
c.set_motor([[0, 0], [1, 0], [0, 1], [2, 2]])
assert c.calculate() == 0
corrected, found = c.forward(np.array([[1.0, 1.0]]))
assert found[0] and np.allclose(corrected, [[0.75, 0.75]], rtol=0, atol=1e-12)
print(f"motorcal {motorcal.__version__} from {module}, library {sorted(libraries) or 'static'}")
