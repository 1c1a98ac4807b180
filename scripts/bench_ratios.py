#!/usr/bin/env python3
"""Prints the library/baseline ratios of a benchmark run as a markdown table.

Reads the JSON files that scripts/bench.sh writes (one per benchmark binary)
from the folder given as the only argument, takes the median of the
repetitions (or the single run where there is only one) and pairs each
library figure with its baseline from the same run.
"""
import json
import re
import sys
from pathlib import Path


def load(folder):
    """{benchmark name without run options: counters and times} of the medians."""
    runs, medians = {}, {}
    for path in sorted(Path(folder).glob("*.json")):
        for b in json.loads(path.read_text())["benchmarks"]:
            name = re.sub(r"/(iterations:\d+|repeats:\d+|real_time|manual_time)", "", b["run_name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            elif b.get("error_occurred"):
                runs[name] = {"error": b.get("error_message", "error")}
            else:
                runs.setdefault(name, b)
    runs.update(medians)
    return runs


def si_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    data = load(sys.argv[1] if len(sys.argv) > 1 else "build/bench/results")
    rows, missed = [], []

    def value(name, counter):
        b = data.get(name)
        if b is None or "error" in b:
            return None
        return b.get(counter)

    def faster(what, lib, base, counter, target=None):
        """Speed-up of the library over the baseline, target as a minimum."""
        a, b = value(lib, counter), value(base, counter)
        if a is None or b is None:
            rows.append((what, "n/a", "n/a", "n/a", f"≥ {target}×" if target else "—"))
            return
        r = b / a
        ok = target is None or r >= target
        rows.append((what, si_time(a), si_time(b), f"{r:,.1f}× faster",
                     (f"≥ {target}× " + ("✓" if ok else "✗")) if target else "—"))
        if not ok:
            missed.append(what)

    def within(what, lib, base, counter, limit, lib_label=None, base_label=None):
        """Library's time as a multiple of the baseline's, limit as a maximum."""
        a, b = value(lib, counter), value(base, counter)
        if a is None or b is None:
            rows.append((what, "n/a", "n/a", "n/a", f"≤ {limit}×"))
            return
        r = a / b
        ok = r <= limit
        rows.append((what, (lib_label or "") + si_time(a), (base_label or "") + si_time(b),
                     f"{r:.2f}×", f"≤ {limit}× " + ("✓" if ok else "✗")))
        if not ok:
            missed.append(what)

    faster("`CalculateCoefficient`, per cell (300 × 300)", "BM_CalculateCoefficient/0",
           "BM_CalculateCoefficient_SvdBaseline", "per_cell", 10)
    for arg, where in ((0, "near the origin"), (1, "1e6 from the origin")):
        within(f"both directions of a cell vs the closed form in double, {where}",
               f"BM_SolvePairs/{arg}", f"BM_SolvePairs_ClosedFormLimit/{arg}", "per_cell", 4)
        same = value(f"BM_SolvePairs/{arg}", "closed_form_same_coefficients")
        rows.append((f"coefficients the closed form in double gets to the bit, {where}",
                     f"{same:.1%}" if same is not None else "n/a", "—", "—", "reported"))
        within(f"`CalculateCoefficient` per cell vs the closed form in double, {where}",
               f"BM_CalculateCoefficient/{arg}", f"BM_SolvePairs_ClosedFormLimit/{arg}",
               "per_cell", 4)
    a = value("BM_CalculateCoefficient_First", "per_cell")
    b = value("BM_SolvePairs_ClosedFormLimit/0", "per_cell")
    rows.append(("`CalculateCoefficient` per cell, first computation (new records and regions), "
                 "vs the closed form in double", si_time(a) if a else "n/a",
                 si_time(b) if b else "n/a", f"{a / b:.1f}×" if a and b else "n/a", "reported"))
    faster("four-point solve, per solve", "BM_SolvePerspective",
           "BM_SolvePerspective_SvdBaseline", "per_solve")
    a = value("BM_SolvePerspective", "per_solve")
    b = value("BM_SolvePerspective_ClosedFormLimit", "per_solve")
    rows.append(("four-point solve vs closed-form four-point transform (the limit)",
                 si_time(a) if a else "n/a", si_time(b) if b else "n/a",
                 f"{a / b:.1f}× the limit's time" if a and b else "n/a", "reported"))
    for d in ("F", "B"):
        for n in (100, 300, 1000):
            pts = 100 if n == 1000 else 1000
            faster(f"`{d}CalibratePosition`, per point ({n} × {n})",
                   f"BM_{d}CalibratePosition/{n}",
                   f"BM_{d}CalibratePosition_ScanBaseline/{n}/{pts}", "per_point",
                   1000 if n == 300 else None)
        within(f"`{d}CalibratePosition` per point, 1000 × 1000 vs 100 × 100",
               f"BM_{d}CalibratePosition/1000", f"BM_{d}CalibratePosition/100", "per_point", 2)
        for n in (300, 1000):
            within(f"`{d}CalibratePosition` by cell vs the same index by boxes alone, both on "
                   f"the index ({n} × {n})",
                   f"BM_{d}CalibratePosition_OnIndex/{n}",
                   f"BM_{d}CalibratePosition_BoxRuleBaseline/{n}", "per_point", 1.25)
    for kind, base, what in ((1, 0, "one failed cell, grid at (1e6, 1e6)"),
                             (3, 2, "one motor point typed as (1e6, 1e6)")):
        within(f"`FCalibratePosition` 300 × 300 with {what} vs without",
               f"BM_FCalibratePosition_Outlier/kind:{kind}",
               f"BM_FCalibratePosition_Outlier/kind:{base}", "per_point", 1.5)
    for dir_arg, d in ((0, "F"), (1, "B")):
        for arg, pitch in ((1, "1e-300"), (2, "1e-160"), (3, "1e-310"), (4, "1e154"),
                           (5, "1e300")):
            within(f"`{d}CalibratePosition` 300 × 300 at pitch {pitch} vs pitch 1",
                   f"BM_CalibratePosition_Pitch/pitch:{arg}/dir:{dir_arg}",
                   f"BM_CalibratePosition_Pitch/pitch:0/dir:{dir_arg}", "per_point", 1.5)
        for arg, pitch in ((1, "1e-300"), (2, "1e-160"), (6, "1e160"), (5, "1e300")):
            within(f"batch `{d}CalibratePositions` 300 × 300 at pitch {pitch} vs pitch 1",
                   f"BM_CalibratePositions_Pitch/pitch:{arg}/dir:{dir_arg}",
                   f"BM_CalibratePositions_Pitch/pitch:0/dir:{dir_arg}", "per_point", 1.5)
    for d in ("F", "B"):
        within(f"batch `{d}CalibratePositions`, 10⁶ distinct points vs 1000 repeated (1000 × 1000)",
               f"BM_{d}CalibratePositions_Batch/1000/1000000",
               f"BM_{d}CalibratePositions_Batch/1000/1000", "per_point", 1.5)
    for d in ("F", "B"):
        # Timed back to back in each iteration: the ratio of the pair.
        name = f"BM_{d}CalibratePositions_ColdOverWarm"
        cold, warm = value(name, "cold_ns"), value(name, "warm_ns")
        ratio = value(name, "cold_over_warm")
        ok = ratio is not None and ratio <= 1.5
        rows.append((f"batch `{d}CalibratePositions`, cold vs warm back to back (1000 × 1000)",
                     si_time(cold * 1e-9) if cold else "n/a",
                     si_time(warm * 1e-9) if warm else "n/a",
                     f"{ratio:.2f}×" if ratio else "n/a", "≤ 1.5× " + ("✓" if ok else "✗")))
        if not ok:
            missed.append(name)
        local = value(name, "cold_over_local")
        rows.append((f"batch `{d}CalibratePositions`, cold vs 10⁶ distinct points in 30 × 30 cells",
                     si_time(cold * 1e-9) if cold else "n/a",
                     si_time(value(name, "local_ns") * 1e-9) if local else "n/a",
                     f"{local:.2f}×" if local else "n/a", "reported"))
        # What a random record line costs beside the same arithmetic, against
        # what the batch pays for going cold.
        line = value(f"BM_{d}RecordLine_ColdOverWarm", "cold_minus_warm_ns")
        paid = value(name, "cold_minus_warm_ns")
        rows.append((f"batch `{d}CalibratePositions`, cold − warm vs one random record line's cold − warm",
                     f"{paid:.1f} ns" if paid else "n/a", f"{line:.1f} ns" if line else "n/a",
                     f"{paid / line:.2f}×" if paid and line else "n/a", "reported"))
        floor = value(f"BM_{d}CalibratePositions_RecordFloor", "per_point")
        rows.append((f"batch `{d}CalibratePositions`, cold, vs reading each point's record once",
                     si_time(cold * 1e-9) if cold else "n/a", si_time(floor) if floor else "n/a",
                     f"{cold * 1e-9 / floor:.2f}×" if cold and floor else "n/a", "reported"))
        cold = value(f"BM_{d}CalibratePosition_Cold", "per_point")
        rows.append((f"`{d}CalibratePosition`, cold, 10⁶ distinct points (1000 × 1000)",
                     si_time(cold) if cold else "n/a", "—", "—", "reported"))
    for d in ("F", "B"):
        for n, pts in ((300, 1000), (1000, 1000000)):
            within(f"batch `{d}CalibratePositions` vs single calls ({n} × {n}, {pts:,} points)",
                   f"BM_{d}CalibratePositions_Batch/{n}/{pts}",
                   f"BM_{d}CalibratePosition_Loop/{n}/{pts}", "per_point", 1)
    for op in ("Save", "Load"):
        for n in (30, 60):
            faster(f"`{op}CalibrateResult` vs linear key-value list, per record ({n} × {n})",
                   f"BM_{op}CalibrateResult/{n}", f"BM_{op}CalibrateResult_KeyValueBaseline/{n}",
                   "per_record")
        within(f"`{op}CalibrateResult` per record, 300 × 300 vs 30 × 30",
               f"BM_{op}CalibrateResult/300", f"BM_{op}CalibrateResult/30", "per_record", 1.5)
        base, label = (("DurableWriteBaseline", "durable write of the same bytes") if op == "Save"
                       else ("GetlineBaseline", "`std::getline` over the file"))
        for n in (30, 300):
            within(f"`{op}CalibrateResult` vs {label} ({n} × {n})",
                   f"BM_{op}CalibrateResult/{n}", f"BM_{op}CalibrateResult_{base}/{n}",
                   "per_record", 3)
    peak = value("BM_Memory_1000x1000", "peak_rss_MiB")
    per_record = value("BM_Memory_1000x1000", "index_B_per_record")
    if peak is None:
        rows.append(("peak RSS, 1000 × 1000 cycle", "n/a", "—", "—", "< 1 GiB"))
        missed.append("memory")
    else:
        ok = peak < 1024
        rows.append(("peak RSS: calibrate, correct, save, load 1000 × 1000", f"{peak:.0f} MiB",
                     "—", "—", "< 1024 MiB " + ("✓" if ok else "✗")))
        rows.append(("search index, bytes per record", f"{per_record:.1f} B", "—", "—",
                     "reported"))
        record = value("BM_Memory_1000x1000", "record_B")
        if record is not None:
            rows.append(("record with its region, bytes", f"{record:.0f} B", "—", "—",
                         "reported"))
        if not ok:
            missed.append("memory")

    # Grid fit, 301 × 301 plate: from the grid files to saved results against
    # the plain calibration of the same files.
    within("grid fit: load both grids, `FitGrid`, save the fitted grid vs load, "
           "`CalculateCoefficient`, save both results (301 × 301)",
           "BM_GridFile_Fit", "BM_GridFile_CalibrateBaseline", "per_run", 3)
    within("calibration with its check of the marks: load, `FitGrid`, `CalculateCoefficient` "
           "on the fitted grid, save both vs the plain calibration (301 × 301)",
           "BM_GridFile_FitCalibrate", "BM_GridFile_CalibrateBaseline", "per_run", 4)
    # calibrate without --fit, 1001 × 1001 plate in um: its check of the marks
    # for gross errors, against the plain calibration of the same files.
    for arg, what in ((0, "clean"), (1, "10 gross marks")):
        within(f"`motorcal calibrate` (the tool, a process) vs load, `CalculateCoefficient`, "
               f"save both (1001 × 1001, {what})",
               f"BM_Calibrate_Tool/{arg}", "BM_Calibrate_Baseline", "per_run", 1.25)
        a = value(f"BM_Calibrate_Tool/{arg}", "per_run")
        b = value("BM_Calibrate_PlainProcess", "per_run")
        rows.append((f"`motorcal calibrate` vs the same plain calibration run as a program "
                     f"of its own (1001 × 1001, {what})", si_time(a) if a else "n/a",
                     si_time(b) if b else "n/a", f"{a / b:.2f}×" if a and b else "n/a",
                     "reported"))
        within(f"load, `CheckGridMarks`, `CalculateCoefficient`, save both vs the same "
               f"without the check (1001 × 1001, {what})",
               f"BM_Calibrate_Checked/{arg}", "BM_Calibrate_Baseline", "per_run", 1.25)
        a = value(f"BM_Calibrate_CheckAlone/{arg}", "per_run")
        rows.append((f"`CheckGridMarks` alone (1001 × 1001, {what})",
                     si_time(a) if a else "n/a", "—", "—", "reported"))
    for n in (31, 101, 301):
        a = value(f"BM_FitGrid/{n}", "per_node")
        rows.append((f"`FitGrid` alone, per node ({n} × {n})", si_time(a) if a else "n/a",
                     "—", "—", "reported"))
    a, b = value("BM_FitGrid_Missing/301", "per_node"), value("BM_FitGrid/301", "per_node")
    rows.append(("`FitGrid` with 12 missing marks vs none, per node (301 × 301)",
                 si_time(a) if a else "n/a", si_time(b) if b else "n/a",
                 f"{a / b:.2f}×" if a and b else "n/a", "reported"))
    for n in (101, 201, 301):
        a = value(f"BM_FitGrid_Heap/{n}", "bytes_per_node")
        rows.append((f"`FitGrid` heap at its peak, bytes per node ({n} × {n})",
                     f"{a:.0f} B" if a is not None else "n/a", "—", "—", "reported"))
    a, b = value("BM_FitGrid_Heap/301", "bytes_per_node"), value("BM_FitGrid_Heap/101",
                                                                 "bytes_per_node")
    rows.append(("`FitGrid` heap per node, 301 × 301 vs 101 × 101",
                 f"{a:.0f} B" if a is not None else "n/a", f"{b:.0f} B" if b is not None else "n/a",
                 f"{a / b:.2f}×" if a is not None and b else "n/a", "linear in the nodes: ≈ 1×"))

    # Self-calibration from three views: 101 x 101 under 5 s, heap per mark
    # flat in the size.
    for n in (21, 51, 101):
        a = value(f"BM_SelfCalibrate/{n}", "per_solve")
        if n == 101:
            ok = a is not None and a < 5.0
            rows.append((f"`SelfCalibrate`, three views ({n} × {n})", si_time(a) if a else "n/a",
                         "—", "—", "< 5 s " + ("✓" if ok else "✗")))
            if not ok:
                missed.append("self-calibration time")
        else:
            rows.append((f"`SelfCalibrate`, three views ({n} × {n})", si_time(a) if a else "n/a",
                         "—", "—", "reported"))
    a, b = (value("BM_SelfCalibrate_Heap/101", "bytes_per_mark"),
            value("BM_SelfCalibrate_Heap/51", "bytes_per_mark"))
    rows.append(("`SelfCalibrate` heap per mark, 101 × 101 vs 51 × 51",
                 f"{a:.0f} B" if a is not None else "n/a", f"{b:.0f} B" if b is not None else "n/a",
                 f"{a / b:.2f}×" if a is not None and b else "n/a", "linear in the marks: ≈ 1×"))

    # 4 times the bytes in at most 6 times the time: per MiB at most 1.5 times.
    within("tool line reader per MiB, one 160 MiB line vs one 40 MiB line",
           "BM_LineReader_LongLine/160", "BM_LineReader_LongLine/40", "per_MiB", 1.5)
    a = value("BM_LineReader_LongLine/160", "per_MiB")
    b = value("BM_PlainRead_LongLine/160", "per_MiB")
    rows.append(("tool line reader vs plain read + memchr, per MiB (160 MiB line)",
                 si_time(a) if a else "n/a", si_time(b) if b else "n/a",
                 f"{a / b:.1f}× the baseline's time" if a and b else "n/a", "reported"))
    for n in (1001, 2001):
        within(f"compensation table in blocks vs one batch call over all nodes, per node "
               f"({n} × {n} nodes)", f"BM_Table/{n}", f"BM_Table_OneCallBaseline/{n}",
               "per_node", 1.2)
        a = value(f"BM_Table/{n}", "heap_peak_MiB")
        b = value(f"BM_Table_OneCallBaseline/{n}", "heap_peak_MiB")
        rows.append((f"compensation table, heap at its peak ({n} × {n} nodes)",
                     f"{a:.2f} MiB" if a is not None else "n/a",
                     f"{b:.1f} MiB" if b is not None else "n/a",
                     f"{a / b:.4f}×" if a is not None and b else "n/a",
                     "one block of nodes, whatever the table's size"))

    # First use against the steady state (first_use_bench): times per run.
    def seconds(name):
        b = data.get(name)
        if b is None or "error" in b or "real_time" not in b:
            return None
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        return b["real_time"] * scale

    def ratio_row(what, a, b, limit=None):
        if a is None or b is None:
            rows.append((what, "n/a", "n/a", "n/a", f"≤ {limit}×" if limit else "reported"))
            return
        r = a / b
        ok = limit is None or r <= limit
        rows.append((what, si_time(a), si_time(b), f"{r:.2f}×",
                     (f"≤ {limit}× " + ("✓" if ok else "✗")) if limit else "reported"))
        if not ok:
            missed.append(what)

    # The first use in a fresh process (the benchmark registered first), its
    # own recompute as the baseline; scripts/first_use_after_load.sh runs it
    # in five processes right after a memory-heavy job.
    fresh = data.get("BM_FreshProcessFirstUse/1000")
    if fresh is not None and "error" not in fresh:
        ratio_row("first `CalculateCoefficient` and first forward correction in a fresh process "
                  "vs a recompute in it (1000 × 1000)", fresh.get("first_s"),
                  fresh.get("recompute_s"), 3)
    # The fit's growth (fit_scaling_bench): the fit as the tool runs it against
    # the plain calibration of the same files, at each size.
    fit_ratio = {}
    for n in (101, 201, 301, 1001, 2001):
        a = value(f"BM_Scaling_Fit/{n}", "per_node")
        b = value(f"BM_Scaling_CalibrateBaseline/{n}", "per_node")
        heap = value(f"BM_Scaling_Fit/{n}", "heap_peak_MiB")
        if a is not None and b:
            fit_ratio[n] = a / b
        what = (f"fit (load, `FitGrid`, save) vs load, `CalculateCoefficient`, save, per node "
                f"({n} × {n}; fit heap peak {heap:.0f} MiB)" if heap is not None else
                f"fit vs load, `CalculateCoefficient`, save, per node ({n} × {n})")
        limit = {1001: 0.5, 2001: 1.0}.get(n)
        if limit is None:
            ratio_row(what, a, b)
        else:
            within(what, f"BM_Scaling_Fit/{n}", f"BM_Scaling_CalibrateBaseline/{n}", "per_node",
                   limit)
    if 201 in fit_ratio and 1001 in fit_ratio:
        r = fit_ratio[1001] / fit_ratio[201]
        rows.append(("fit's cost per node against the calibration's, 1001 × 1001 vs 201 × 201",
                     f"{fit_ratio[1001]:.3f}", f"{fit_ratio[201]:.3f}", f"{r:.2f}×",
                     "≤ 1.3× " + ("✓" if r <= 1.3 else "✗")))
        if r > 1.3:
            missed.append("fit's growth against the calibration's")
    within("`FitGrid` with 160 marks 10 σ off vs the clean plate (301 × 301)",
           "BM_Dirty_BadMarks", "BM_Dirty_CleanBaseline", "per_run", 3)
    within("`FitGrid` with 300 marks missing vs the clean plate (301 × 301)",
           "BM_Dirty_Missing", "BM_Dirty_CleanBaseline", "per_run", 1.5)
    a = value("BM_Dirty_BadMarks", "flagged_bad")
    rows.append(("bad marks flagged of 160 (301 × 301)", f"{a:.0f}" if a is not None else "n/a",
                 "—", "—", "≥ 150 " + ("✓" if a is not None and a >= 150 else "✗")))

    for n in (300, 1000):
        again = seconds(f"BM_Recompute/{n}")
        ratio_row(f"first `CalculateCoefficient` vs a recompute ({n} × {n})",
                  seconds(f"BM_FirstCalculate/{n}"), again, 2 if n == 1000 else None)
        ratio_row(f"first `CalculateCoefficient` and first forward correction vs a recompute "
                  f"({n} × {n})", seconds(f"BM_FirstCalculateAndForward/{n}"), again,
                  3 if n == 1000 else None)
        ratio_row(f"first forward correction (its index built) vs a recompute ({n} × {n})",
                  seconds(f"BM_FirstForward/{n}"), again)
        ratio_row(f"first forward vs first backward correction ({n} × {n})",
                  seconds(f"BM_FirstForward/{n}"), seconds(f"BM_FirstBackward/{n}"))
        a, b = value(f"BM_ForwardBatch/{n}", "per_point"), value(f"BM_BackwardBatch/{n}", "per_point")
        ratio_row(f"forward vs backward batch, per point, 10⁶ random points ({n} × {n})", a, b, 1.3)
        for d, what in (("Forward", "F"), ("Backward", "B")):
            ratio_row(f"`{what}FindRecords` vs `{what}CalibratePositions`, per point, 10⁶ random "
                      f"points ({n} × {n})", value(f"BM_{d}Find/{n}", "per_point"),
                      value(f"BM_{d}Batch/{n}", "per_point"))

    print("| what | library | baseline | ratio | target |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    for name, b in sorted(data.items()):
        if "error" in b:
            print(f"\nerror in {name}: {b['error']}")
    if missed:
        print("\nmissed: " + "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
