#!/usr/bin/env bash
# CI: builds the libFuzzer targets (fuzz preset), replays their corpora, then
# fuzzes each for FUZZ_SECONDS (default 60), as many at a time as there are
# processors. Fails on any crash, leak, undefined behaviour, timeout (10 s
# per input) or oversized allocation (1 GB per malloc, 2 GB resident).
# Inputs found stay in build/fuzz/fuzz-work/<target>/; a failing input is
# written there as crash-*, leak-*, timeout-* or oom-*: copy it into
# fuzz/corpus/<target>/ once fixed, so that the replay keeps it a test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
# A fixed seed, so that a failure seen in CI can be replayed.
seed=${FUZZ_SEED:-20261222}
echo "fuzz: seed $seed"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers
ctest --preset fuzz -j "$(nproc)"

work=build/fuzz/fuzz-work
mkdir -p "$work"
targets=()
for source in fuzz/*_fuzzer.cpp; do
  target=$(basename "$source" _fuzzer.cpp)
  [ -x "build/fuzz/fuzz/${target}_fuzzer" ] && targets+=("$target")
done

run_one() {
  local target=$1 status=0
  mkdir -p "$work/$target"
  "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -seed="$seed" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$work/$target/" "$work/$target" "fuzz/corpus/$target" \
    >"$work/$target.log" 2>&1 || status=$?
  echo "$status" >"$work/$target.status"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target.status")" != 0 ]; then
    failed=1
    echo "fuzz: $target FAILED (exit status $(cat "$work/$target.status"))" >&2
    tail -n 40 "$work/$target.log" >&2
  fi
done

# One line per target: executions, and coverage as libFuzzer counts it.
for target in "${targets[@]}"; do
  log="$work/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  printf 'fuzz: %-20s %10s runs in %ss, %s\n' "$target" "${runs:-?}" "$seconds" "${cov:-?}"
done
exit "$failed"
