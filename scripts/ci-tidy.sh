#!/usr/bin/env bash
# CI: clang-tidy 14 over the library's sources with the checks of the root
# .clang-tidy; any finding fails. Needs only a configured Clang build tree
# for its compilation database.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/ci-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DMOTORCAL_BUILD_PYTHON=OFF >/dev/null
tidy=run-clang-tidy-14
command -v "$tidy" >/dev/null 2>&1 || tidy=run-clang-tidy
"$tidy" -p "$build" -quiet -j "$(nproc)" "$PWD/src/"
echo "tidy: no findings"
