#!/usr/bin/env bash
# CI: fails when a tracked C++ file is not as scripts/format.sh would leave it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/format.sh --check
