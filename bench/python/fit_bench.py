#!/usr/bin/env python3
"""motorcal.fit() against the tool's `motorcal fit` on the same plate.

Writes a plate of --size x --size marks (10 mm pitch in um: scale, squareness,
bow, a lead-screw error and 0.3 um noise) to grid files, then times the tool
from the files to the written fitted grid (start, load, fit, save) and the
Python module from the arrays read from the same files, in alternating
rounds, keeping the best of each so that a noisy machine slows both alike.
Reading edge_step afterwards (two calibrations, computed on request) is
timed apart. Exit status 1 when Python / tool exceeds --max-ratio (default
1.2), 2 when the two fitted grids differ by more than the files' rounding.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_grid(path, points):
    rows, columns = points.shape[:2]
    with open(path, "w", encoding="ascii") as f:
        f.write(f"ROW_COUNT,{rows}\nCOL_COUNT,{columns}\n")
        np.savetxt(f, points.reshape(-1, 2), fmt="%.6f", delimiter=",")


def read_grid(path):
    with open(path, encoding="ascii") as f:
        rows = int(f.readline().split(",")[1])
        columns = int(f.readline().split(",")[1])
        values = np.loadtxt(f, delimiter=",")
    return values.reshape(rows, columns, 2)


def plate(size, seed=20270104):
    pitch = 10000.0
    x = pitch * np.arange(size, dtype=float)
    y = pitch * np.arange(size, dtype=float)
    gx, gy = np.meshgrid(x, y)
    u = gx / x[-1] - 0.5
    v = gy / y[-1] - 0.5
    rng = np.random.default_rng(seed)
    mx = gx * (1 + 15e-6) + gy * 20e-6 + 12.0 * v * v + 0.5 * np.sin(2 * np.pi * gx / (4 * pitch))
    my = gy * (1 - 8e-6) + 12.0 * u * u
    motor = np.stack([mx, my], axis=-1) + rng.normal(0.0, 0.3, (size, size, 2))
    return np.stack([gx, gy], axis=-1), motor


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="path of the motorcal tool")
    parser.add_argument("--size", type=int, default=1001, help="marks per side")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--max-ratio", type=float, default=1.2)
    args = parser.parse_args()

    import motorcal

    with tempfile.TemporaryDirectory(prefix="motorcal-fit-bench-") as folder:
        design_file = os.path.join(folder, "design.grid")
        motor_file = os.path.join(folder, "motor.grid")
        out_file = os.path.join(folder, "fitted.grid")
        design, motor = plate(args.size)
        write_grid(design_file, design)
        write_grid(motor_file, motor)
        design = read_grid(design_file)
        motor = read_grid(motor_file)
        x, y = design[0, :, 0].copy(), design[:, 0, 1].copy()

        tool = python = steps = float("inf")
        result = None
        for _ in range(args.rounds):
            start = time.perf_counter()
            subprocess.run([args.tool, "fit", "--design", design_file, "--motor", motor_file,
                            "-o", out_file], check=True, capture_output=True)
            tool = min(tool, time.perf_counter() - start)
            start = time.perf_counter()
            result = motorcal.fit(x=x, y=y, motor=motor)
            python = min(python, time.perf_counter() - start)
            start = time.perf_counter()
            result.edge_step
            steps = min(steps, time.perf_counter() - start)
        differ = np.max(np.abs(read_grid(out_file) - result.fitted))

    ratio = python / tool
    print(f"{args.size} x {args.size}: tool fit {tool:.3f} s, motorcal.fit {python:.3f} s, "
          f"ratio {ratio:.3f} ({'within' if ratio <= args.max_ratio else 'ABOVE'} "
          f"{args.max_ratio}); edge_step on request {steps:.3f} s; "
          f"fitted grids differ by {differ:.1e}")
    if differ > 1e-6:
        return 2
    return 0 if ratio <= args.max_ratio else 1


if __name__ == "__main__":
    sys.exit(main())
