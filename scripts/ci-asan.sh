#!/usr/bin/env bash
# CI: the C++ test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (Clang; no recovery, leaks detected). The Python tests stay out: Debian's
# interpreter cannot load a sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)" -LE python
