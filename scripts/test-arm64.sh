#!/usr/bin/env bash
# Cross-builds the project for the controller (64-bit ARM), runs the test suite
# under qemu-user, and checks the plug-in file the controller will load: an
# AArch64 shared object that exports get_providers and nothing else, installed
# under lib/pmx/plugins.
#
# Usage: test-arm64.sh [BUILD_DIR]   (default: <repo>/build-arm64)
# Needs scripts/install-cross-deps.sh to have run once on this machine.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build-arm64}
toolchain=$repo/cmake/toolchains/aarch64-linux-gnu.cmake

say() { echo "test-arm64: $*"; }
fail() {
  echo "test-arm64: $*" >&2
  exit 1
}

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-nm aarch64-linux-gnu-readelf qemu-aarch64 file cmake ctest; do
  command -v "$tool" >/dev/null || fail "$tool not found: run scripts/install-cross-deps.sh first"
done

# CMake keeps the compiler a build directory was first configured with and
# ignores a tool-chain file given later.
if [ -f "$build_dir/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")" != "$toolchain" ]; then
  fail "$build_dir was configured without $toolchain; remove it or name another directory"
fi

generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# The bench host and the meter simulator are programs for the bench PC, not
# for the controller, and their tests cannot run under emulation: those tests
# start the programs, and the bench host starts the simulator, from arm64
# programs. Without a binfmt handler the kernel cannot run an arm64 program
# that another arm64 program starts; only the emulator that ctest puts in front
# of each test can. They are built and tested in the native suite only.
say "configuring $build_dir"
cmake -S "$repo" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=OFF -DPMX_BUILD_FUZZ=OFF -DPMX_BUILD_BENCH=OFF -DPMX_WERROR=ON

say "building"
cmake --build "$build_dir" -j"$(nproc)"

say "running the test suite under $(qemu-aarch64 --version | head -n1)"
# The time-out only keeps a hung test from eating the whole CI run.
# From the build directory: older ctest releases ignore --test-dir and find no test.
(cd "$build_dir" && ctest --output-on-failure --no-tests=error --timeout 900 -j"$(nproc)")

# check_plugin FILE: fails unless FILE is an AArch64 shared object whose only
# defined dynamic symbol is get_providers.
check_plugin() {
  local so=$1
  [ -f "$so" ] || fail "$so was not built"
  local machine type symbols
  machine=$(aarch64-linux-gnu-readelf -h "$so" | sed -n 's/^ *Machine: *//p')
  type=$(aarch64-linux-gnu-readelf -h "$so" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  [ "$machine" = AArch64 ] || fail "$so is built for '$machine', not AArch64"
  [ "$type" = DYN ] || fail "$so is of ELF type '$type', not a shared object"
  symbols=$(aarch64-linux-gnu-nm -D --defined-only "$so" | awk '{print $NF}')
  [ "$symbols" = get_providers ] ||
    fail "$so must export get_providers only, exports: $(echo "$symbols" | tr '\n' ' ')"
  local needed
  needed=$(aarch64-linux-gnu-readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -Evq '^(libjsoncpp\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6)$' <<<"$needed"; then
    fail "$so needs more than the host's libraries and the C/C++ run time: $(echo "$needed" | tr '\n' ' ')"
  fi
  say "$(file -b "$so" | cut -d, -f1-2): $so exports get_providers only, needs $(echo "$needed" | tr '\n' ' ')"
}

check_plugin "$build_dir/pmx4410tq.so"

say "installing into a scratch prefix"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
installed=$prefix/lib/pmx/plugins/pmx4410tq.so
check_plugin "$installed"
# The build tree's run path (unpacked arm64 packages) must not reach the controller.
if aarch64-linux-gnu-readelf -d "$installed" | grep -Eq 'R(UN)?PATH'; then
  fail "installed $installed keeps a run path: $(aarch64-linux-gnu-readelf -d "$installed" | grep -E 'R(UN)?PATH')"
fi
say "arm64 build, tests and plug-in checks passed"
