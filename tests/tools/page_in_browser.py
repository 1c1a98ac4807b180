#!/usr/bin/env python3
"""The report pages as a person sees them: `report --html` and `selfcal
--html` rendered by headless Chromium, scripts off, to a screenshot that must
show text and pictures (not a blank or one-colour page), and printed to A4
PDF in at most four pages. The pages are also read as files: one document,
no external reference, the report's JSON carried verbatim. Plates: a 31 x 31
stage plate (a missing and a flagged mark), a plate read exactly (every
residual 0), a 31 x 31 plate with all but four marks missing, a
401 x 401 plate (under 3 MB), and the self-calibration fixtures (the
plate's and the stage's errors drawn).

Usage: page_in_browser.py MOTORCAL CHROMIUM DATA WORK"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

MOTORCAL, CHROMIUM, DATA, WORK = sys.argv[1:5]
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL", what)


def run(*args, **kwargs):
    return subprocess.run(args, cwd=WORK, capture_output=True, text=True, timeout=120,
                          check=True, **kwargs)


def chromium(page, *flags):
    profile = os.path.join(WORK, "profile")
    return subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--no-first-run", "--disable-extensions", "--disable-javascript",
         f"--user-data-dir={profile}", *flags, "file://" + os.path.abspath(page)],
        cwd=WORK, capture_output=True, timeout=120, env=dict(os.environ, HOME=WORK))


def png_pixels(path):
    """(width, height, rows of RGB triples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at < len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and kind in (2, 6), f"PNG depth {depth} colour type {kind}"
        elif name == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    step = 3 if kind == 2 else 4
    stride = width * step
    rows, previous = [], bytearray(stride)
    for r in range(height):
        f = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, step)])
        previous = line
    return width, height, rows


def pdf_pages(path):
    data = open(path, "rb").read()
    counts = [int(n) for n in re.findall(rb"/Type\s*/Pages\b[^>]*?/Count\s+(\d+)", data)]
    counts += [int(n) for n in re.findall(rb"/Count\s+(\d+)[^>]*?/Type\s*/Pages\b", data)]
    return max(counts) if counts else 0


def check_file(page, json_text, name):
    html = open(page, encoding="utf-8").read()
    check(html.startswith("<!DOCTYPE html>") and html.rstrip().endswith("</html>"),
          f"{name}: one HTML document")
    carried = re.findall(
        r'<script type="application/json" id="motorcal-report">(.*?)</script>', html, re.S)
    check(len(carried) == 1 and carried[0].replace("\\u003c", "<") == json_text,
          f"{name}: the report's JSON carried verbatim")
    check(len(re.findall(r"<script", html)) == 1, f"{name}: no script but the JSON")
    # Nothing fetched: references only to data: URIs and fragments; the SVG
    # namespace names no resource.
    text = html.replace('xmlns="http://www.w3.org/2000/svg"', "")
    refs = re.findall(r'(?:src|href)\s*=\s*"([^"]*)"', text)
    check(all(r.startswith("data:") or r.startswith("#") for r in refs),
          f"{name}: no external reference ({[r for r in refs if not r.startswith('data:')][:3]})")
    check(not re.search(r"https?://|url\(|@import|<link\b|<iframe\b", text),
          f"{name}: no URL, stylesheet link or frame")
    check("@media print" in html and "size: A4" in html, f"{name}: print CSS for A4")
    return html


def check_rendered(page, name, colours):
    shot = os.path.join(WORK, name + ".png")
    began = time.monotonic()
    chromium(page, "--window-size=1280,1800", f"--screenshot={shot}")
    check(os.path.exists(shot), f"{name}: Chromium took a screenshot")
    if os.path.exists(shot):
        width, height, rows = png_pixels(shot)
        pixels = [p for row in rows[::2] for p in row[::2]]
        ink = sum(1 for p in pixels if min(p) < 200) / len(pixels)
        distinct = len(set(pixels))
        top = [p for row in rows[:120] for p in row]
        print(f"{name}: screenshot {width} x {height}, {ink:.1%} ink, {distinct} colours")
        check(ink > 0.01, f"{name}: the screenshot is not blank ({ink:.2%} ink)")
        check(distinct >= colours, f"{name}: {distinct} colours, at least {colours}")
        check(any(min(p) < 80 for p in top), f"{name}: the heading is drawn")
    pdf = os.path.join(WORK, name + ".pdf")
    chromium(page, "--no-pdf-header-footer", "--print-to-pdf-no-header", f"--print-to-pdf={pdf}")
    check(os.path.exists(pdf) and open(pdf, "rb").read(5) == b"%PDF-", f"{name}: printed to PDF")
    if os.path.exists(pdf):
        pages = pdf_pages(pdf)
        print(f"{name}: {pages} A4 pages, rendered and printed in "
              f"{time.monotonic() - began:.1f} s")
        check(1 <= pages <= 4, f"{name}: prints to 1 to 4 pages, not {pages}")


def fit_page(kind, side, name, colours):
    design, motor = f"{name}_d.grid", f"{name}_m.grid"
    run(sys.executable, os.path.join(DATA, "make_plate.py"), kind, str(side), str(side), "1000",
        design, motor)
    page = name + ".html"
    began = time.monotonic()
    run(MOTORCAL, "report", "--design", design, "--motor", motor, "--unit", "um", "--html", page)
    took = time.monotonic() - began
    size = os.path.getsize(os.path.join(WORK, page))
    print(f"{name}: {side} x {side} page {size} bytes in {took:.2f} s")
    check(size < 3_000_000, f"{name}: the page is under 3 MB ({size} bytes)")
    json_text = run(MOTORCAL, "report", "--design", design, "--motor", motor, "--unit", "um",
                    "--json").stdout.rstrip("\n")
    html = check_file(os.path.join(WORK, page), json_text, name)
    for words in ("Linear terms", "Noise and repeatability", "Marks flagged and missing",
                  "\u00b5m"):
        check(words in html, f"{name}: shows {words!r}")
    check_rendered(os.path.join(WORK, page), name, colours)
    return html


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    html = fit_page("stage", 31, "plate31", 200)
    check("(a) residual after the linear terms" in html and html.count("<svg") == 1,
          "plate31: the pictures inline")
    check(">15</td><td>10</td>" in html, "plate31: the flagged mark listed")
    fit_page("exact", 10, "exact", 2)
    # All but four marks missing: the lists are bounded, the page still
    # prints within four pages.
    html = fit_page("nan", 31, "missing31", 2)
    check("missing marks (in every run): 957" in html and "807 more" in html,
          "missing31: the missing marks listed, bounded")
    fit_page("stage", 401, "plate401", 200)

    for f in os.listdir(os.path.join(DATA, "selfcal")):
        shutil.copy(os.path.join(DATA, "selfcal", f), WORK)
    views = ["--design", "design7.grid", "--placed", "placed7.grid", "--turned", "turned7.grid",
             "--moved", "moved7.grid"]
    run(MOTORCAL, "selfcal", *views, "-o", "plate.grid", "--unit", "mm", "--html", "selfcal.html")
    json_text = run(MOTORCAL, "selfcal", *views, "-o", "plate.grid", "--unit", "mm",
                    "--json").stdout.rstrip("\n")
    html = check_file(os.path.join(WORK, "selfcal.html"), json_text, "selfcal")
    check("The plate" in html and "Views" in html, "selfcal: shows the plate and the views")
    check("(a) the plate&#39;s errors" in html or "(a) the plate's errors" in html,
          "selfcal: the plate's errors drawn")
    check(html.count("<svg") == 1 and ">y (mm)<" in html, "selfcal: the pictures inline, in mm")
    check_rendered(os.path.join(WORK, "selfcal.html"), "selfcal", 100)

    if FAILURES:
        sys.exit(f"{len(FAILURES)} checks failed")
    print("ok")


if __name__ == "__main__":
    main()
