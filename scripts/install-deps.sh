#!/usr/bin/env bash
# Installs the Debian packages motorcal builds and tests with (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ clang cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev libopencv-core-dev libeigen3-dev libcli11-dev \
  pybind11-dev python3-dev python3-numpy python3-scipy python3-pytest python3-mypy python3-threadpoolctl \
  libclang-rt-14-dev clang-format clang-tidy locales librsvg2-bin help2man >/dev/null
