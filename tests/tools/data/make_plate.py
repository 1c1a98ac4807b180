#!/usr/bin/env python3
"""Writes a synthetic grid plate: DESIGN and MOTOR grid files of ROWS x COLUMNS
marks at PITCH, the motor grid of KIND:

  stage     a stage of known errors (+15 / -8 ppm, 20 urad out of square, a
            bow), 0.1 um noise, one 25 um outlier and one missing mark
  onepoint  every mark read at one point
  exact     the design itself (every residual 0)
  nan       every mark but four missing
  mm        the stage read in um against a design in mm (factor 1000)

Usage: make_plate.py KIND ROWS COLUMNS PITCH DESIGN MOTOR"""
import random
import sys


def main():
    kind, rows, cols, pitch, design_path, motor_path = sys.argv[1:7]
    rows, cols, pitch = int(rows), int(cols), float(pitch)
    rng = random.Random(7)
    design, motor = [], []
    for i in range(rows):
        for j in range(cols):
            x, y = j * pitch, i * pitch
            design.append((x, y))
            u, v = x / max(1.0, (cols - 1) * pitch), y / max(1.0, (rows - 1) * pitch)
            mx = 3.0 + x * (1 + 15e-6) + y * 20e-6 + 2.0 * u * u * (1 - u) + rng.gauss(0, 0.1)
            my = -2.0 + y * (1 - 8e-6) + 1.5 * v * (1 - v) + rng.gauss(0, 0.1)
            motor.append((mx, my))
    if kind == "stage":
        if rows * cols > 20:
            k = (rows // 2) * cols + cols // 3
            motor[k] = (motor[k][0] + 25.0, motor[k][1])
            motor[cols + 1] = (float("nan"), float("nan"))
    elif kind == "onepoint":
        motor = [(5.0, 5.0)] * len(motor)
    elif kind == "exact":
        motor = list(design)
    elif kind == "nan":
        keep = {0, cols - 1, (rows - 1) * cols, rows * cols - 1}
        motor = [p if k in keep else (float("nan"), float("nan")) for k, p in enumerate(motor)]
    elif kind == "mm":
        design = [(x / 1000.0, y / 1000.0) for x, y in design]
    else:
        sys.exit(f"unknown kind {kind}")
    for path, points in ((design_path, design), (motor_path, motor)):
        with open(path, "w") as f:
            f.write(f"ROW_COUNT,{rows}\nCOL_COUNT,{cols}\n")
            for x, y in points:
                f.write("nan,nan\n" if x != x else f"{x:.6f},{y:.6f}\n")


if __name__ == "__main__":
    main()
