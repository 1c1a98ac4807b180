#!/usr/bin/env bash
# CI: the concurrency test under ThreadSanitizer. LLVM 14's runtime aborts on
# kernels with more address randomisation than it expects, so the test runs
# with randomisation off (setarch -R), which ctest hands on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target concurrency_tests
setarch "$(uname -m)" -R ctest --preset tsan
