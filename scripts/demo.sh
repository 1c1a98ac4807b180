#!/usr/bin/env bash
# Installs what motorcal needs, builds it and runs the built-in demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
./build/default/tools/motorcal demo
