"""Refinement's accuracy against the truth of synthetic plates, the figures
the README quotes: the backward correction (design to motor) at random
points between the nodes against where the stage puts them, RMS in um.

  PYTHONPATH=build/ci/python python3 bench/python/refine_figures.py

Per plate: the calibration from the nodes (noise-free: the floor of the
per-cell interpolation; noisy: from motorcal.fit), the same refined 4 and 8
times, and scipy's tensor cubic spline through the same noise-free nodes
(RectBivariateSpline, s = 0) or, noisy, its smoothing spline told the true
noise (s = n sigma^2). Also the report's between_nodes RMS against the
measured gap between the unrefined and the refine 8 calibration, and a
quarter-pitch controller table of the refine 4 calibration, applied
bilinearly, against that calibration."""

import numpy as np
from scipy.interpolate import RectBivariateSpline

import motorcal

PITCH = 5000.0  # um


def stage(design, extent, period=0.0, lead=0.0, bow=3.0):
    """Scale, shear, a bow of `bow` um at the edges with a cubic part, and a
    lead-screw error of `lead` um and `period` pitches in x along x and, at
    0.6 of it, in y along y."""
    x, y = design[..., 0], design[..., 1]
    u, v = x / extent[0] - 0.5, y / extent[1] - 0.5
    mx = x * (1 + 12e-6) + 15e-6 * y + 4 * bow * v * v + 1.5 * bow * u ** 3
    my = y * (1 - 7e-6) + 4 * bow * u * u - bow * u * v
    if lead:
        mx = mx + lead * np.sin(2 * np.pi * x / (period * PITCH) + 0.3)
        my = my + 0.6 * lead * np.sin(2 * np.pi * y / (period * PITCH) + 1.1)
    return np.stack([mx, my], axis=-1)


def calibrator(design, motor):
    cal = motorcal.Calibrator()
    cal.set_design_grid(rows=design[:, 0, 1], columns=design[0, :, 0])
    cal.set_motor(motor)
    assert cal.calculate() == 0
    return cal


def rms(a, b):
    return float(np.sqrt(np.mean(np.sum((a - b) ** 2, axis=-1))))


def splines(x, y, design, motor, s):
    return [RectBivariateSpline(y, x, motor[..., c] - design[..., c], kx=3, ky=3, s=s)
            for c in range(2)]


def sampled(sp, design):
    return np.stack([s.ev(design[..., 1], design[..., 0]) for s in sp], axis=-1) + design


def plate_figures(name, rows, columns, period, lead, sigma, seed=20270104):
    x, y = np.arange(columns) * PITCH, np.arange(rows) * PITCH
    design = np.stack(np.meshgrid(x, y), axis=-1)
    extent = (x[-1], y[-1])

    def truth(p):
        return stage(p, extent, period or 1.0, lead)

    rng = np.random.default_rng(seed)
    points = np.column_stack([rng.uniform(0.01 * PITCH, x[-1] - 0.01 * PITCH, 20000),
                              rng.uniform(0.01 * PITCH, y[-1] - 0.01 * PITCH, 20000)])
    true = truth(points)
    measured = truth(design)
    if sigma:
        measured = measured + rng.normal(0.0, sigma, design.shape)
    row = {"plate": name}
    cals = {}
    for k in (1, 4, 8):
        r = motorcal.fit(x=x, y=y, motor=measured, refine=k)
        cals[k] = calibrator(r.design, r.fitted)
        row[f"refine {k}"] = rms(cals[k].backward(points)[0], true)
        if k == 1:
            between = r.as_dict()["between_nodes"]["rms"]
    if not sigma:
        # The floor without the fit: the nodes themselves.
        row["nodes"] = rms(calibrator(design, measured).backward(points)[0], true)
    sp = splines(x, y, design, measured, rows * columns * sigma ** 2)
    row["spline"] = rms(sampled(sp, points[:, None, :])[:, 0, :], true)
    gap = rms(cals[1].backward(points)[0], cals[8].backward(points)[0])
    row["between_nodes / gap"] = between / gap
    # Quarter-pitch backward table of the refine 4 calibration, bilinear.
    step = PITCH / 4
    tx, ty, dx, dy = cals[4].table(step=step, origin=(0.0, 0.0),
                                   count=(4 * (columns - 1) + 1, 4 * (rows - 1) + 1))
    u, v = points[:, 0] / step, points[:, 1] / step
    j = np.minimum(u.astype(int), tx.shape[1] - 2)
    i = np.minimum(v.astype(int), tx.shape[0] - 2)
    a, b = u - j, v - i

    def bilinear(t):
        return ((1 - b) * ((1 - a) * t[i, j] + a * t[i, j + 1]) +
                b * ((1 - a) * t[i + 1, j] + a * t[i + 1, j + 1]))
    table = points + np.column_stack([bilinear(dx), bilinear(dy)])
    row["table / refine 4"] = rms(table, true) / row["refine 4"]
    return row


def main():
    cases = [
        ("41 x 25, lead 3 pitches, noise-free", 25, 41, 3.0, 0.5, 0.0),
        ("41 x 25, lead 3 pitches, 0.25 um noise", 25, 41, 3.0, 0.5, 0.25),
        ("31 x 31, lead 4 pitches, noise-free", 31, 31, 4.0, 0.5, 0.0),
        ("31 x 31, lead 5 pitches, noise-free", 31, 31, 5.0, 0.5, 0.0),
        ("41 x 41, lead 5 pitches, noise-free", 41, 41, 5.0, 0.5, 0.0),
        ("25 x 41, lead 5 pitches, noise-free", 41, 25, 5.0, 0.5, 0.0),
        ("31 x 31, lead 4 pitches, 0.2 um noise", 31, 31, 4.0, 1.5, 0.2),
        ("31 x 31, bowed, noise-free", 31, 31, None, 0.0, 0.0),
        ("31 x 31, bowed, 0.2 um noise", 31, 31, None, 0.0, 0.2),
    ]
    for case in cases:
        row = plate_figures(*case)
        print(" | ".join(f"{k} {v:.4g}" if isinstance(v, float) else v for k, v in row.items()))


if __name__ == "__main__":
    main()
