#!/usr/bin/env python3
"""Writes the self-calibration fixtures of this folder (run it here).

A 7 x 7 plate at pitch 10 (rows and columns at 0, 10, ..., 60; centre
(30, 30)) whose marks lie off the design by P: a fixed pseudo-random part
of about 0.01 with no affine part, 50 urad out of square (x += 50e-6 (y - 30))
and 20 ppm differential scale (x += 20e-6 (x - 30), y -= 20e-6 (y - 30)),
with its mean, rotation and isotropic scale taken out (what self-calibration
cannot see). truth7.grid holds design + P. The stage maps x to
c + A (x - c), A = [[1 + 100e-6, 30e-6], [0, 1 - 50e-6]]: linear, so the
model holds exactly. The views are read without noise and placed exactly:
placed7.grid (as placed), turned7.grid (turned +90 degrees about the
centre), moved7.grid (moved by one pitch along +x), half7.grid (turned by
180 degrees about the centre). turned7_missing.grid
is turned7.grid with mark (row 2, column 3) "nan,nan"; moved7_wild.grid is
moved7.grid with mark (row 4, column 4) moved by +0.3 in x.
"""
import math
import random

N, PITCH = 7, 10.0
C = 0.5 * (N - 1) * PITCH


def design():
    return [(j * PITCH, i * PITCH) for i in range(N) for j in range(N)]


def project_out(p, d, basis_names):
    """p minus its least-squares fit by the named fields over the nodes d."""
    fields = {
        "tx": lambda u, w: (1.0, 0.0), "ty": lambda u, w: (0.0, 1.0),
        "rot": lambda u, w: (-w, u), "iso": lambda u, w: (u, w),
        "xu": lambda u, w: (u, 0.0), "xw": lambda u, w: (w, 0.0),
        "yu": lambda u, w: (0.0, u), "yw": lambda u, w: (0.0, w),
    }
    cols = [[c for (x, y) in d for c in fields[n](x - C, y - C)] for n in basis_names]
    vec = [c for q in p for c in q]
    # Normal equations, solved by Gauss-Jordan elimination.
    m = len(cols)
    a = [[sum(ci * cj for ci, cj in zip(cols[i], cols[j])) for j in range(m)] for i in range(m)]
    b = [sum(ci * v for ci, v in zip(cols[i], vec)) for i in range(m)]
    for i in range(m):
        piv = a[i][i]
        for j in range(m):
            if j != i:
                f = a[j][i] / piv
                a[j] = [aj - f * ai for aj, ai in zip(a[j], a[i])]
                b[j] -= f * b[i]
    coef = [b[i] / a[i][i] for i in range(m)]
    rest = [v - sum(coef[i] * cols[i][k] for i in range(m)) for k, v in enumerate(vec)]
    return [(rest[2 * k], rest[2 * k + 1]) for k in range(len(p))]


def stage(x, y):
    u, w = x - C, y - C
    return (C + (1 + 100e-6) * u + 30e-6 * w, C + (1 - 50e-6) * w)


def save(name, points):
    with open(name, "w", encoding="ascii", newline="\n") as f:
        f.write(f"ROW_COUNT,{N}\nCOL_COUNT,{N}\n")
        for x, y in points:
            if math.isnan(x):
                f.write("nan,nan\n")
            else:
                f.write(f"{x:.6f},{y:.6f}\n")


def main():
    d = design()
    rng = random.Random(20240703)
    noise = [(rng.gauss(0.0, 0.01), rng.gauss(0.0, 0.01)) for _ in d]
    noise = project_out(noise, d, ["tx", "ty", "xu", "xw", "yu", "yw"])
    p = [(nx + 50e-6 * (y - C) + 20e-6 * (x - C), ny - 20e-6 * (y - C))
         for (nx, ny), (x, y) in zip(noise, d)]
    p = project_out(p, d, ["tx", "ty", "rot", "iso"])
    marks = [(x + px, y + py) for (x, y), (px, py) in zip(d, p)]
    placed = [stage(x, y) for x, y in marks]
    turned = [stage(C - (y - C), C + (x - C)) for x, y in marks]
    moved = [stage(x + PITCH, y) for x, y in marks]
    half = [stage(C - (x - C), C - (y - C)) for x, y in marks]
    save("design7.grid", d)
    save("truth7.grid", marks)
    save("placed7.grid", placed)
    save("turned7.grid", turned)
    save("moved7.grid", moved)
    save("half7.grid", half)
    turned[2 * N + 3] = (math.nan, math.nan)
    save("turned7_missing.grid", turned)
    moved[4 * N + 4] = (moved[4 * N + 4][0] + 0.3, moved[4 * N + 4][1])
    save("moved7_wild.grid", moved)


if __name__ == "__main__":
    main()
