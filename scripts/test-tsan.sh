#!/usr/bin/env bash
# Builds the tests where devices and masters run side by side (the plug-in's
# device objects on two threads, the bus with several masters) with
# ThreadSanitizer, in a build of their own, and runs them; any report is
# fatal. Only these targets are built: the rest of the suite gains nothing.
# Usage: scripts/test-tsan.sh [build-dir]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-tsan}"

flags="-fsanitize=thread"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Tsan \
  -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=OFF -DPMX_WERROR=ON \
  -DCMAKE_CXX_FLAGS_TSAN="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
tests=(shared_nothing_test host_modbus_bus_test)
cmake --build "$build_dir" -j"$(nproc)" --target "${tests[@]}"

export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
# ThreadSanitizer's memory layout does not survive the widest address-space
# randomisation some kernels use; the tests run without it there.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" "$build_dir/tests/driver/shared_nothing_test"
"${run[@]}" "$build_dir/tests/host/host_modbus_bus_test"
