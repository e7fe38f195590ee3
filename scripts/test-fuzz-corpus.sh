#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and replays each
# one's seed corpus once: the harnesses stay working, and every input that
# once found a fault is run again. Usage: test-fuzz-corpus.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPMX_BUILD_FUZZ=ON -DPMX_BUILD_TESTS=OFF -DPMX_BUILD_TOOLS=OFF -DPMX_BUILD_BENCH=OFF -DPMX_WERROR=ON
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error
