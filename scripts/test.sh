#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole native test
# suite. Usage: scripts/test.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"

bash scripts/install-deps.sh
if command -v clang-format >/dev/null; then
  bash scripts/check-format.sh
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=ON -DPMX_WERROR=ON
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
