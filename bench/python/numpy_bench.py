#!/usr/bin/env python3
"""Calibrator.forward() against a vectorised numpy bilinear correction, same grid, same run.

batch_timing makes the benchmarks' 300 x 300 distorted grid and 1 000 000
random points in it. The baseline is what a numpy user writes by hand for a
stage correction: the offsets design - motor at the grid nodes, looked up by
the point's cell on the nominal grid and interpolated bilinearly, all in
whole-array operations. Both sides start from the same float64 (n, 2)
array and return a new one, and run in alternating rounds; the best of each
is kept. forward(threads=4) is reported beside them.

Prints the numpy kernel set-up (threadpoolctl, where installed): the
baseline calls no BLAS routine, so it does not depend on OpenBLAS settings,
but the run says what it had.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def numpy_bilinear(points, offsets, origin, pitch):
    """points + the offsets of the nominal grid interpolated bilinearly at them."""
    rows, cols = offsets.shape[:2]
    u = (points - origin) / pitch
    cell = np.floor(u)
    j = np.clip(cell[:, 0].astype(np.intp), 0, cols - 2)
    i = np.clip(cell[:, 1].astype(np.intp), 0, rows - 2)
    fx = (u[:, 0] - j)[:, None]
    fy = (u[:, 1] - i)[:, None]
    low = offsets[i, j] * (1 - fx) + offsets[i, j + 1] * fx
    high = offsets[i + 1, j] * (1 - fx) + offsets[i + 1, j + 1] * fx
    return points + low * (1 - fy) + high * fy


def best_seconds(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def kernel_text():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    parts = [f"{i.get('internal_api')} {i.get('version')} {i.get('architecture')} "
             f"threads {i.get('num_threads')}" for i in threadpool_info()]
    return "; ".join(parts) or "no BLAS loaded"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timing-exe", required=True, help="path of batch_timing")
    parser.add_argument("--grid", type=int, default=300, help="grid points per side")
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5, help="calls per round and side")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    import motorcal

    with tempfile.TemporaryDirectory(prefix="motorcal-bench-") as folder:
        out = subprocess.run([args.timing_exe, folder, str(args.grid), str(args.points), "1"],
                             check=True, capture_output=True, text=True).stdout
        pitch = float(dict(line.split() for line in out.splitlines())["pitch"])
        load = lambda name: np.fromfile(os.path.join(folder, name)).reshape(-1, 2)
        points = load("points.f64")
        motor = load("motor.f64").reshape(args.grid, args.grid, 2)

    axis = np.arange(args.grid) * pitch
    cal = motorcal.Calibrator.from_grid(x=axis, y=axis, motor=motor)
    if cal.failed_cells:
        print("cells failed", file=sys.stderr)
        return 2
    offsets = cal.design_grid - motor  # forward: motor + offset = design
    origin = motor[0, 0]

    times = {"motorcal forward()": float("inf"), "motorcal forward(threads=4)": float("inf"),
             "numpy bilinear": float("inf")}
    runs = {
        "motorcal forward()": lambda: cal.forward(points),
        "motorcal forward(threads=4)": lambda: cal.forward(points, threads=4),
        "numpy bilinear": lambda: numpy_bilinear(points, offsets, origin, pitch),
    }
    results = {}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            seconds, results[name] = best_seconds(fn, args.repeats)
            times[name] = min(times[name], seconds)

    corrected, found = results["motorcal forward()"]
    threaded, _ = results["motorcal forward(threads=4)"]
    if not np.array_equal(corrected.view(np.uint64), threaded.view(np.uint64)):
        print("threads=4 differs from one thread", file=sys.stderr)
        return 2
    # Not a check of either: how far the two corrections lie apart, in pitches.
    gap = np.abs(results["numpy bilinear"][found] - corrected[found]).max() / pitch

    print(f"motorcal {motorcal.__version__}: {args.grid} x {args.grid} grid, {args.points} points, "
          f"best of {args.rounds} x {args.repeats} calls; numpy {np.__version__} ({kernel_text()}); "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', 'unset')}")
    print(f"{'what':<28} {'s per call':>10} {'ns/pt':>8} {'vs numpy':>9}")
    base = times["numpy bilinear"]
    for name, seconds in times.items():
        print(f"{name:<28} {seconds:>10.4f} {seconds / len(points) * 1e9:>8.1f} "
              f"{base / seconds:>8.2f}x")
    print(f"found {int(found.sum())} of {len(points)}; largest difference from the bilinear "
          f"table {gap:.2e} pitches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
