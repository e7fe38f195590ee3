#!/usr/bin/env bash
# Builds everything with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer, any report fatal, and runs the whole native
# suite on that build: the tests, the plug-in they load, the bench host and
# the simulator they start are all instrumented.
# Usage: scripts/test-sanitize.sh [build-dir]   (default: build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-sanitize}"

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"
# -O1 with line tables only: the build takes a fraction of a full debug
# build's time, and a report still names each frame's function and line.
# gcc warns falsely under the sanitizers' code (-Wmaybe-uninitialized inside
# libstdc++'s <regex>), so that one warning is off in this build; the other
# builds keep it, and every other warning stays fatal here too.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=ON -DPMX_WERROR=ON \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers"
cmake --build "$build_dir" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
# Programs under the sanitizers run several times slower: the tests' limits
# on a program that may have hung grow with them.
export PMX_TEST_LIMIT_SCALE=4
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
