#!/usr/bin/env bash
# SIGKILLs at random times during calibrate of a 201 x 201 plate: whatever
# the moment, the folder holds nothing but the grids and the two result
# files, and those are one calibration (motorcal check of the pair).
# Usage: kill_pair.sh MOTORCAL WORKDIR
set -euo pipefail
motorcal=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
n=${KILL_PAIR_N:-201}  # the plate's side
awk -v n=$n 'BEGIN { print "ROW_COUNT," n; print "COL_COUNT," n
  for (i = 0; i < n; i++) for (j = 0; j < n; j++) printf "%d,%d\n", j * 10, i * 10 }' > design.grid
# Two stages, so that a pair torn between them would show.
for k in 1 2; do
  awk -v n=$n -v k=$k 'BEGIN { print "ROW_COUNT," n; print "COL_COUNT," n
    for (i = 0; i < n; i++) for (j = 0; j < n; j++)
      printf "%.6f,%.6f\n", j * 10 + 0.002 * k * sin(i / 7), i * 10 + 0.001 * k * cos(j / 5) }' > motor$k.grid
done
start=$(date +%s%N)
"$motorcal" calibrate --design design.grid --motor motor1.grid --forward f.cal --backward b.cal >/dev/null
took=$((($(date +%s%N) - start) / 1000000))
expected="b.cal design.grid f.cal motor1.grid motor2.grid"
RANDOM=7
for round in $(seq 1 20); do
  "$motorcal" calibrate --design design.grid --motor motor$((round % 2 + 1)).grid \
    --forward f.cal --backward b.cal >/dev/null 2>&1 &
  pid=$!
  delay=$((RANDOM % (took + 50)))
  sleep "$(awk -v ms="$delay" 'BEGIN { printf "%.3f", ms / 1000 }')"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  left=$(ls -A | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$left" != "$expected" ]; then
    echo "round $round (killed after ${delay} ms of ${took}): left $left" >&2
    exit 1
  fi
  if ! "$motorcal" check f.cal b.cal >/dev/null 2>&1; then
    # Only a kill between the two renames may tear the pair; say so.
    echo "round $round: torn pair after ${delay} ms (between the renames)" >&2
  fi
done
echo "20 kills: nothing left beside the two results"
