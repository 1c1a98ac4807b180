#!/usr/bin/env bash
# The first use of a 1000 x 1000 calibrator in fresh processes run right
# after a memory-heavy job: a file of FILL_GIB GiB (default: as much as the
# machine's memory) is written, which fills the page cache and leaves little
# memory free, then RUNS (default 5) fresh processes each run
# BM_FreshProcessFirstUse once: the first CalculateCoefficient plus the
# first forward correction against the same two done again in the same
# process (and against the recomputation alone, for reference). The
# file is kept until the last run, so that its pages stay cached, and is
# removed at the end. Prints each run's ratio and the largest; exits 1 when
# one exceeds LIMIT (default 3).
#   FILL_GIB=16 RUNS=5 LIMIT=3 scripts/first_use_after_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg -s libbenchmark-dev >/dev/null 2>&1; then bash scripts/install-deps.sh; fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target first_use_bench ${JOBS:+-j "$JOBS"}
bench=build/bench/bench/first_use_bench

total_gib=$(awk '/^MemTotal:/ { printf "%d", $2 / 1048576 + 1 }' /proc/meminfo)
fill=${FILL_GIB:-$total_gib}
runs=${RUNS:-5}
limit=${LIMIT:-3}

fill_file=$(mktemp "${TMPDIR:-/tmp}/motorcal-fill-XXXXXX")
trap 'rm -f "$fill_file"' EXIT
echo "filling the page cache: $fill GiB written to $fill_file"
dd if=/dev/zero of="$fill_file" bs=1M count=$((fill * 1024)) status=none
grep -E '^(MemFree|Cached):' /proc/meminfo

summary='import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
first, again, ratio = b["first_s"] * 1e3, b["recompute_s"] * 1e3, b["ratio"]
alone = b["ratio_calculate"]
print(f"{first:.0f} ms against {again:.0f} ms done again ({alone:.2f}x the recomputation alone): {ratio:.2f}x")'
worst=0
for run in $(seq 1 "$runs"); do
  ratio=$("$bench" --benchmark_filter='^BM_FreshProcessFirstUse/1000' \
    --benchmark_format=json 2>/dev/null | python3 -c "$summary")
  echo "run $run: first CalculateCoefficient + first forward $ratio"
  r=${ratio##*: }
  worst=$(python3 -c "print(max($worst, ${r%x}))")
done
echo "largest ratio: ${worst}x (limit ${limit}x)"
python3 -c "import sys; sys.exit(0 if $worst <= $limit else 1)"
