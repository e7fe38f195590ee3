#!/usr/bin/env bash
# Installs every Debian package the native build, the tests and the tools need,
# and builds the static yaml-cpp the plug-in carries (scripts/build-yaml-cpp.sh);
# with --bench, also what scripts/bench measures with; with --package, also
# lintian, which scripts/test-package.sh judges the Debian package with.
# Idempotent: packages already present are left alone, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  build-essential dpkg-dev cmake ninja-build pkg-config clang-format
  libboost-dev libjsoncpp-dev libgtest-dev libgmock-dev
  libcli11-dev libsqlite3-dev libmodbus-dev
  mbpoll sqlite3 python3 file abigail-tools
  clang libclang-rt-14-dev libbenchmark-dev
  libjs-dygraphs chromium
)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(valgrind strace) ;;
    --package) packages+=(lintian) ;;
    *)
      echo "usage: $0 [--bench] [--package]" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "${BASH_SOURCE[0]}")/build-yaml-cpp.sh"
