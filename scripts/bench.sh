#!/usr/bin/env bash
# Builds the benchmarks with the bench preset, runs each of them (three
# repetitions, medians shown) and prints the table of library/baseline ratios.
#   MIN_TIME=0.5 REPETITIONS=3 JOBS=6 scripts/bench.sh [--benchmark_filter=...]
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg -s libbenchmark-dev >/dev/null 2>&1; then bash scripts/install-deps.sh; fi

benches=(solver_bench correction_bench first_use_bench files_bench memory_bench fit_bench fit_scaling_bench calibrate_bench selfcal_bench line_reader_bench table_bench)
cmake --preset bench >/dev/null
cmake --build --preset bench --target "${benches[@]}" ${JOBS:+-j "$JOBS"}

out=build/bench/results
mkdir -p "$out"
for b in "${benches[@]}"; do
  echo
  echo "== $b"
  "build/bench/bench/$b" \
    --benchmark_min_time="${MIN_TIME:-0.5}" \
    --benchmark_repetitions="${REPETITIONS:-3}" \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$out/$b.json" --benchmark_out_format=json \
    "$@"
done
echo
python3 scripts/bench_ratios.py "$out"
