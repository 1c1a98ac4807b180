#!/usr/bin/env python3
"""Per-point cost of Calibrator.forward()/backward() against the C++ batch call.

Runs batch_timing (the C++ side) on the benchmarks' 300 x 300 distorted grid
and 1 000 000 random points, then times the Python module on the same grid
and points, checks that both give the same bits, and prints the ratio. The
Python time includes everything a caller pays: converting the input, the
one copy into the result array, the found array and the call itself. The
C++ time is the batch call alone, on a vector copied outside the timing.

Both sides run in alternating rounds and the best of each is kept, so that
a noisy machine slows both alike. Exit status 1 when a ratio exceeds
--max-ratio (default 1.5), 2 on a mismatch.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def run_cpp(exe, folder, grid, points, repeats):
    out = subprocess.run([exe, folder, str(grid), str(points), str(repeats)],
                         check=True, capture_output=True, text=True).stdout
    values = dict(line.split() for line in out.splitlines())
    return (float(values["pitch"]), float(values["forward_ns_per_point"]),
            float(values["backward_ns_per_point"]))


def best_ns_per_point(fn, points, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter_ns()
        result = fn(points)
        best = min(best, time.perf_counter_ns() - start)
    return best / len(points), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timing-exe", required=True, help="path of batch_timing")
    parser.add_argument("--grid", type=int, default=300, help="grid points per side")
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5, help="calls per round and side")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--max-ratio", type=float, default=1.5)
    args = parser.parse_args()

    import motorcal

    with tempfile.TemporaryDirectory(prefix="motorcal-bench-") as folder:
        cpp = {"forward": float("inf"), "backward": float("inf")}
        py = dict(cpp)
        for _ in range(args.rounds):
            pitch, cpp_f, cpp_b = run_cpp(args.timing_exe, folder, args.grid, args.points,
                                          args.repeats)
            cpp["forward"] = min(cpp["forward"], cpp_f)
            cpp["backward"] = min(cpp["backward"], cpp_b)
            # A new calibrator every round, as the C++ side gets a new process:
            # where the records land in memory shows in the cost of a search.
            load = lambda name: np.fromfile(os.path.join(folder, name)).reshape(-1, 2)
            points = load("points.f64")
            cal = motorcal.Calibrator()
            axis = np.arange(args.grid) * pitch
            cal.set_design_grid(rows=axis, columns=axis)
            cal.set_motor(load("motor.f64"))
            if cal.calculate() != 0:
                print("cells failed", file=sys.stderr)
                return 2
            for direction in ("forward", "backward"):
                expected = load(f"{direction}.f64")
                ns, (corrected, found) = best_ns_per_point(getattr(cal, direction), points,
                                                           args.repeats)
                py[direction] = min(py[direction], ns)
                if not (found.all() and np.array_equal(corrected.view(np.uint64),
                                                       expected.view(np.uint64))):
                    print(f"{direction}: Python and C++ results differ", file=sys.stderr)
                    return 2
            del cal, points, corrected, found, expected

    print(f"motorcal {motorcal.__version__}: {args.grid} x {args.grid} grid, "
          f"{args.points} points, best of {args.rounds} x {args.repeats} calls per side")
    print(f"{'direction':<10} {'C++ batch ns/pt':>16} {'Python ns/pt':>13} {'ratio':>6}")
    worst = 0.0
    for direction in ("forward", "backward"):
        ratio = py[direction] / cpp[direction]
        worst = max(worst, ratio)
        print(f"{direction:<10} {cpp[direction]:>16.1f} {py[direction]:>13.1f} {ratio:>6.3f}")
    print(f"results identical bit for bit; worst ratio {worst:.3f} "
          f"({'within' if worst <= args.max_ratio else 'ABOVE'} {args.max_ratio})")
    return 0 if worst <= args.max_ratio else 1


if __name__ == "__main__":
    sys.exit(main())
