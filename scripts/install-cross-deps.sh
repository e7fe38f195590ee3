#!/usr/bin/env bash
# Installs what the AArch64 cross build and its emulated test run need, through
# Debian multiarch: the cross compiler, the user-mode emulator and the arm64
# forms of the libraries the project builds against; the static arm64 yaml-cpp
# (scripts/build-yaml-cpp.sh); and debootstrap, with which
# scripts/build-controller.sh makes the older userland it builds the
# controller's plug-in in; qemu-system-arm and cpio, with which
# scripts/test-board.sh runs that plug-in on an emulated board.
#
# Usage: install-cross-deps.sh [--download-only]
#
# --download-only: fetch the missing packages into apt's cache and install
# nothing of them, so that a compiler or header in use never changes under a
# build; only debootstrap and Debian's archive keyring are installed (new
# packages only, nothing upgraded), so that scripts/build-controller.sh can
# make its root. CI runs this while the native build compiles; the plain run
# later installs from the cache.
#
# Idempotent: when everything is in place it asks apt nothing and changes nothing.
# It never removes a native package: the install is simulated first and refused
# if apt would remove anything.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

download_only=0
case "${1:-}" in
  --download-only) download_only=1 ;;
  '') ;;
  *)
    echo "usage: $0 [--download-only]" >&2
    exit 2
    ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
apt_env=(env DEBIAN_FRONTEND=noninteractive)

# Host tools, and headers that are the same for every architecture (libcli11-dev
# and googletest are Architecture: all, Multi-Arch: foreign).
host_packages=(
  g++-aarch64-linux-gnu qemu-user file pkg-config cmake ninja-build libcli11-dev
  dpkg-dev debootstrap debian-archive-keyring python3
  qemu-system-arm cpio
)
# Multi-Arch: same development packages: their arm64 form installs beside the
# native one.
arm64_packages=(
  libboost-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libsqlite3-dev:arm64 libmodbus-dev:arm64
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

if ((download_only)); then
  root_tools=()
  for p in debootstrap debian-archive-keyring; do
    if ! is_installed "$p"; then root_tools+=("$p"); fi
  done
  if ((${#root_tools[@]})); then
    apt_update
    # Only new packages: an upgrade could change what a running build uses.
    plan=$("${apt_env[@]}" apt-get install -s --no-install-recommends "${root_tools[@]}")
    if grep -Eq '^Remv |^Inst [^ ]+ \[' <<<"$plan"; then
      echo "install-cross-deps: refusing, installing ${root_tools[*]} would upgrade or remove:" >&2
      grep -E '^Remv |^Inst [^ ]+ \[' <<<"$plan" >&2
      exit 1
    fi
    echo "install-cross-deps: installing ${root_tools[*]}"
    "${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -y -qq --no-install-recommends "${root_tools[@]}"
  fi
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
  if ((download_only)); then
    echo "install-cross-deps: downloading ${missing[*]}"
    "${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -d -y -qq --no-install-recommends "${missing[@]}"
    echo "install-cross-deps: downloaded, nothing installed but the root's tools"
    exit 0
  fi
  echo "install-cross-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif ((download_only)); then
  echo "install-cross-deps: tool chain and arm64 packages already installed"
  exit 0
else
  echo "install-cross-deps: tool chain and arm64 packages already installed"
fi

# yaml-cpp goes into the plug-in statically: build its arm64 archive with the
# cross compiler.
bash "$repo/scripts/build-yaml-cpp.sh" --toolchain "$repo/cmake/toolchains/aarch64-linux-gnu.cmake"

echo "install-cross-deps: done"
