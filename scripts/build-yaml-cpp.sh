#!/usr/bin/env bash
# Builds yaml-cpp from Debian's source package as a static, position-independent
# archive whose symbols stay hidden, so that the plug-in carries it inside and
# the controller need not have it. The plug-in's CMake build finds the result
# (cmake/StaticYamlCpp.cmake).
#
# Usage: build-yaml-cpp.sh [--fetch-only] [--toolchain FILE] [--compiler CXX]
#
# The source package is fetched once, with apt's own client and a private
# source list (the machine's apt setup is left alone), into
#   $PMX_DEPS_CACHE/src/        (default: ${XDG_CACHE_HOME:-~/.cache}/pmx4410tq)
# and built per target triplet into
#   $PMX_DEPS_CACHE/yaml-cpp-VERSION/TRIPLET/
# A build already there for the same compiler is kept.
set -euo pipefail

# The release the plug-in is tested with; the same source for every build.
yaml_source_version=0.7.0+dfsg-8
yaml_source_suite=bookworm

say() { echo "build-yaml-cpp: $*"; }
fail() {
  echo "build-yaml-cpp: $*" >&2
  exit 1
}

fetch_only=0
toolchain=
cxx=${CXX:-c++}
while (($#)); do
  case $1 in
    --fetch-only) fetch_only=1 ;;
    --toolchain)
      (($# >= 2)) || fail "--toolchain needs a file"
      toolchain=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift
      ;;
    --compiler)
      (($# >= 2)) || fail "--compiler needs a program"
      cxx=$2
      shift
      ;;
    *) fail "unknown argument '$1' (usage: build-yaml-cpp.sh [--fetch-only] [--toolchain FILE] [--compiler CXX])" ;;
  esac
  shift
done

cache=${PMX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pmx4410tq}
src_root=$cache/src
src_dir=$src_root/yaml-cpp-$yaml_source_version
mkdir -p "$src_root"


fetch_source() {
  local mirror work
  mirror=$(bash "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh")
  # Under the temporary folder: apt downloads as its own user, who may not
  # reach a home folder.
  work=$(mktemp -d)
  # A private apt state: one deb-src line for the suite that carries this
  # release, checked against Debian's archive key as any apt source is.
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $yaml_source_suite main" \
    >"$work/sources.list"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -qq
  )
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown -R _apt "$work"; fi
  say "fetching yaml-cpp $yaml_source_version (Debian source package) from $mirror"
  apt-get "${apt_opts[@]}" update || fail "apt-get update for the source list failed"
  (cd "$work/src" && apt-get "${apt_opts[@]}" source "yaml-cpp=$yaml_source_version") ||
    fail "apt-get source yaml-cpp=$yaml_source_version failed"
  local unpacked
  unpacked=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'yaml-cpp-*' | head -n1)
  [ -n "$unpacked" ] && [ -f "$unpacked/CMakeLists.txt" ] || fail "the source package did not unpack"
  rm -rf "$src_dir"
  mv "$unpacked" "$src_dir"
  rm -rf "$work"
}

if [ ! -f "$src_dir/CMakeLists.txt" ]; then
  fetch_source
else
  say "yaml-cpp $yaml_source_version source already in $src_dir"
fi
((fetch_only == 0)) || exit 0

if [ -n "$toolchain" ]; then
  cxx=$(sed -n 's/^ *set(CMAKE_CXX_COMPILER  *\([^ )]*\)).*/\1/p' "$toolchain" | head -n1)
  [ -n "$cxx" ] || fail "$toolchain names no C++ compiler"
fi
command -v "$cxx" >/dev/null || fail "compiler $cxx not found"
triplet=$("$cxx" -dumpmachine)
# Debian's name for the triplet (x86_64-pc-linux-gnu from clang is x86_64-linux-gnu).
triplet=${triplet/-pc-/-}
triplet=${triplet/-unknown-/-}
compiler_id="$("$cxx" --version | head -n1)"
prefix=$cache/yaml-cpp-$yaml_source_version/$triplet
stamp="$yaml_source_version $compiler_id"

if [ "$(cat "$prefix/.pmx-build" 2>/dev/null || true)" = "$stamp" ] &&
  [ -f "$prefix/lib/libyaml-cpp.a" ]; then
  say "static yaml-cpp for $triplet already in $prefix"
  exit 0
fi

# A fixed build folder: its path is written into the debug information, and
# the plug-in built with this archive must come out the same every time.
build=$cache/build/yaml-cpp-$yaml_source_version-$triplet
rm -rf "$build"
mkdir -p "$build"
trap 'rm -rf "$build"' EXIT
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
compiler_args=(-DCMAKE_CXX_COMPILER="$cxx")
if [ -n "$toolchain" ]; then compiler_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"); fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

say "building static yaml-cpp for $triplet with $compiler_id"
# Hidden visibility: linked into a shared object, the library's symbols stay
# private to it and never clash with another yaml-cpp in the loading process.
# Debian's patch marks the API for export in its shared build; -U undoes that
# (CMake puts these flags after the project's own definitions). Fixed source
# path in the debug information: -ffile-prefix-map.
cmake -S "$src_dir" -B "$build" "${generator[@]}" "${compiler_args[@]}" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_CXX_VISIBILITY_PRESET=hidden \
  -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON \
  -DCMAKE_CXX_FLAGS="-UYAML_CPP_USE_VISIBILITY -ffile-prefix-map=$src_dir=/usr/src/yaml-cpp-$yaml_source_version" \
  -DYAML_BUILD_SHARED_LIBS=OFF \
  -DYAML_CPP_BUILD_TESTS=OFF \
  -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=ON \
  -DYAML_CPP_INSTALL=ON >"$build/configure.log" 2>&1 ||
  {
    cat "$build/configure.log" >&2
    fail "configuring yaml-cpp failed"
  }
nice -n 10 cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 ||
  {
    tail -n 50 "$build/build.log" >&2
    fail "building yaml-cpp failed"
  }
rm -rf "$prefix"
cmake --install "$build" >/dev/null
[ -f "$prefix/lib/libyaml-cpp.a" ] || fail "no $prefix/lib/libyaml-cpp.a after the install"
echo "$stamp" >"$prefix/.pmx-build"
say "static yaml-cpp for $triplet in $prefix"
