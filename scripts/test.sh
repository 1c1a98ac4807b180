#!/usr/bin/env bash
# Installs what motorcal needs, builds it with warnings as errors and runs
# the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j "$(nproc)"
