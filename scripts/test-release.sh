#!/usr/bin/env bash
# Builds everything as a Release build (-O3: the optimiser's own warnings) with
# warnings fatal, and runs the whole native suite on it.
# Usage: scripts/test-release.sh [build-dir]   (default: build-release)
# Needs scripts/install-deps.sh to have run once on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-release}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=ON \
  -DPMX_WERROR=ON
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
