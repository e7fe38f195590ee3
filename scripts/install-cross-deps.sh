#!/usr/bin/env bash
# Installs what the AArch64 cross build and its emulated test run need, through
# Debian multiarch: the cross compiler, the user-mode emulator and the arm64
# forms of the libraries the project builds against.
#
# Usage: install-cross-deps.sh [DEPS_DIR]
#   DEPS_DIR  where arm64 development files that cannot be installed beside
#             their native form are unpacked (default: <repo>/build-arm64-deps,
#             which the arm64 tool-chain file looks in; for another folder, give
#             CMake the same one as PMX_CROSS_DEPS_DIR, a variable or in the
#             environment).
#
# Idempotent: when everything is in place it asks apt nothing and changes nothing.
# It never removes a native package: the install is simulated first and refused
# if apt would remove anything.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps_dir=${1:-$repo/build-arm64-deps}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
apt_env=(env DEBIAN_FRONTEND=noninteractive)

# Host tools, and headers that are the same for every architecture (libcli11-dev
# and googletest are Architecture: all, Multi-Arch: foreign).
host_packages=(
  g++-aarch64-linux-gnu qemu-user file pkg-config cmake ninja-build libcli11-dev
)
# Multi-Arch: same development packages: their arm64 form installs beside the
# native one. libyaml-cpp-dev is not among them (see below); only its run-time
# library is.
arm64_packages=(
  libboost-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libsqlite3-dev:arm64 libmodbus-dev:arm64 libyaml-cpp0.7:arm64
)

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

updated=0
apt_update() {
  if ((updated == 0)); then
    echo "install-cross-deps: apt-get update"
    "${sudo_cmd[@]}" "${apt_env[@]}" apt-get update -qq
    updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-cross-deps: adding the arm64 architecture to dpkg"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  apt_update
fi

missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  if ! is_installed "$p"; then missing+=("$p"); fi
done

if ((${#missing[@]})); then
  apt_update
  # An arm64 library must have the same version as its native twin, so apt may
  # upgrade native packages; it must never remove one.
  plan=$("${apt_env[@]}" apt-get install -s --no-install-recommends "${missing[@]}")
  if grep -q '^Remv ' <<<"$plan"; then
    echo "install-cross-deps: refusing, apt would remove these packages:" >&2
    grep '^Remv ' <<<"$plan" >&2
    exit 1
  fi
  echo "install-cross-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-cross-deps: tool chain and arm64 packages already installed"
fi

# libyaml-cpp-dev is not Multi-Arch: its arm64 form would replace the native
# one. Unpack the arm64 package into deps_dir instead; its CMake files find
# the library relative to themselves, so the library files it names are linked
# to the arm64 run-time package installed above.
yaml_version=$(dpkg-query -W -f='${Version}' libyaml-cpp0.7:arm64)
yaml_stamp=$deps_dir/libyaml-cpp-dev.arm64.version
if [ "$(cat "$yaml_stamp" 2>/dev/null || true)" = "$yaml_version" ] &&
  [ -e "$deps_dir/usr/lib/aarch64-linux-gnu/libyaml-cpp.so" ]; then
  echo "install-cross-deps: libyaml-cpp-dev:arm64 $yaml_version already in $deps_dir"
else
  echo "install-cross-deps: unpacking libyaml-cpp-dev:arm64 $yaml_version into $deps_dir"
  download_dir=$(mktemp -d)
  trap 'rm -rf "$download_dir"' EXIT
  # apt downloads as the _apt user when it can; let it write there.
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$download_dir"; fi
  if ! (cd "$download_dir" && apt-get download -qq "libyaml-cpp-dev:arm64=$yaml_version"); then
    apt_update
    (cd "$download_dir" && apt-get download -qq "libyaml-cpp-dev:arm64=$yaml_version")
  fi
  rm -rf "$deps_dir/usr"
  dpkg-deb -x "$download_dir"/libyaml-cpp-dev_*_arm64.deb "$deps_dir"
  libdir=$deps_dir/usr/lib/aarch64-linux-gnu
  for f in /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.*; do
    ln -sfn "$f" "$libdir/$(basename "$f")"
  done
  if [ ! -e "$libdir/libyaml-cpp.so" ]; then
    echo "install-cross-deps: $libdir/libyaml-cpp.so does not resolve to a library" >&2
    exit 1
  fi
  echo "$yaml_version" >"$yaml_stamp"
fi

echo "install-cross-deps: done (arm64 yaml-cpp development files in $deps_dir)"
