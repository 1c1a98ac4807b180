#!/usr/bin/env bash
# CI: the whole tree built with Clang, warnings as errors, and every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset ci-clang >/dev/null
cmake --build --preset ci-clang -j "$(nproc)"
ctest --preset ci-clang -j "$(nproc)"
