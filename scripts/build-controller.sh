#!/usr/bin/env bash
# Builds the plug-in the controller loads, in an older userland than the build
# machine's, so that it asks as little of the controller as possible.
#
# Usage: build-controller.sh OUTDIR [SUITE]     (SUITE: Debian suite, default bullseye)
#
# A Debian root of SUITE (debootstrap, kept between runs under
# $PMX_ROOT_CACHE, default /var/cache/pmx4410tq) gets that suite's AArch64
# cross compiler and arm64 libraries. The committed source tree (HEAD) is
# built in it at fixed paths, yaml-cpp is linked in statically from Debian's
# source package, the driver and host tests run under qemu-aarch64 inside the
# root, and OUTDIR receives:
#   pmx4410tq.so                       stripped plug-in
#   pmx4410tq.so.debug                 its debug file (build id + debuglink)
#   pmx4410tq.manifest.json            what the plug-in is and asks for
#   pmx4410tq-VERSION-aarch64.tar.gz   release bundle (reproducible)
#   pmx-host-aarch64/                  the bench host for this userland, as
#                                      installed under /opt/pmx (for
#                                      scripts/test-board.sh; PMX_SKIP_TOOLS=1
#                                      leaves it out)
#   bench-suite-aarch64/               with PMX_WITH_SUITE=1: the bench host's
#                                      program tests and the programs they
#                                      start, at their build paths (for
#                                      scripts/test-board.sh --with-suite);
#                                      PMX_WITH_SUITE=only builds just these
# It fails when the plug-in exports anything but get_providers, NEEDs anything
# but libjsoncpp, libstdc++, libgcc_s, libc and libm, has a run path, or needs
# more than GLIBC_2.17 / GLIBCXX_3.4.26.
#
# Environment: PMX_DEBIAN_MIRROR (default: the machine's apt mirror; with
# neither, scripts/debian-mirror.sh stops and says so),
# PMX_ROOT_CACHE, PMX_HOST (a native pmx-host to read the plug-in with;
# default: build/pmx-host, built if missing). Needs root (chroot, mounts).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "build-controller: $*"; }
fail() {
  echo "build-controller: $*" >&2
  exit 1
}

(($# >= 1 && $# <= 2)) || fail "usage: build-controller.sh OUTDIR [SUITE]"
outdir=$1
with_suite=${PMX_WITH_SUITE:-}
case $with_suite in
  '' | 0 | 1 | only) ;;
  *) fail "PMX_WITH_SUITE is 1 or only, not '$with_suite'" ;;
esac
suite=${2:-bullseye}
[[ $suite =~ ^[a-z]+$ ]] || fail "'$suite' is not a Debian suite name"
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
for tool in debootstrap chroot git python3 flock; do
  command -v "$tool" >/dev/null || fail "$tool not found: run scripts/install-cross-deps.sh"
done

# The GLIBC and GLIBCXX versions the plug-in may need at most: those of the
# oldest userlands it is meant for (glibc 2.17, GCC 9's libstdc++).
max_glibc=2.17
max_glibcxx=3.4.26
# The bench host's option parser (headers only), from Debian 12.
cli11_version=2.1.2+ds-1
allowed_needed='^(libjsoncpp\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6)$'

# The mirror the machine's apt uses, so the root comes from the same place.
mirror=$(bash "$repo/scripts/debian-mirror.sh")

cache=${PMX_ROOT_CACHE:-/var/cache/pmx4410tq}
root=$cache/root-$suite-amd64
mkdir -p "$cache"
exec 9>"$cache/root-$suite.lock"
flock 9 || fail "cannot lock $cache/root-$suite.lock"

# What the root holds. Changing the list makes a new root.
root_packages=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu cmake ninja-build pkg-config
  qemu-user ca-certificates
)
root_arm64_packages=(
  libc6:arm64 libstdc++6:arm64 libjsoncpp-dev:arm64 libboost-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libmodbus-dev:arm64 libsqlite3-dev:arm64
)
root_stamp="$suite $mirror ${root_packages[*]} ${root_arm64_packages[*]}"

mounts=()
undo_mounts() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  mounts=()
}
mount_into() { # mount_into ROOT: what a build inside needs
  local r=$1 m
  for m in proc dev dev/pts; do mkdir -p "$r/$m"; done
  mount -t proc proc "$r/proc" && mounts+=("$r/proc")
  mount --bind /dev "$r/dev" && mounts+=("$r/dev")
  mount --bind /dev/pts "$r/dev/pts" && mounts+=("$r/dev/pts")
}
scratch=
cleanup() {
  undo_mounts
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

make_root() {
  local new=$cache/root-$suite-amd64.new
  rm -rf "$new"
  say "debootstrap $suite from $mirror into $new"
  nice -n 10 debootstrap --variant=minbase --arch=amd64 --components=main \
    "$suite" "$new" "$mirror" >"$cache/debootstrap-$suite.log" 2>&1 ||
    fail "debootstrap failed, see $cache/debootstrap-$suite.log"
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$suite" "$mirror" "$suite" \
    >"$new/etc/apt/sources.list"
  printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n' \
    >"$new/etc/apt/apt.conf.d/90pmx"
  local saved_root=$root
  root=$new
  mount_into "$root"
  in_root dpkg --add-architecture arm64
  say "installing the cross tool chain and arm64 libraries in the root"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive nice -n 10 apt-get install -y -qq \
    "${root_packages[@]}" "${root_arm64_packages[@]}" >"$cache/packages-$suite.log" 2>&1 ||
    fail "installing packages in the root failed, see $cache/packages-$suite.log"
  in_root apt-get clean
  undo_mounts
  root=$saved_root
  echo "$root_stamp" >"$new/.pmx-root"
  rm -rf "$root"
  mv "$new" "$root"
}

if [ "$(cat "$root/.pmx-root" 2>/dev/null || true)" != "$root_stamp" ]; then
  make_root
else
  say "reusing the $suite root in $root"
fi
mount_into "$root"

if [ "${PMX_ROOT_ONLY:-}" = 1 ]; then
  say "root ready"
  exit 0
fi

# The committed tree, built at fixed paths inside the root so that two builds
# of one commit give the same bytes.
commit=$(git -C "$repo" rev-parse HEAD)
epoch=$(git -C "$repo" log -1 --format=%ct HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not built; building $commit"
fi
work=/build/pmx4410tq
rm -rf "$root$work"
mkdir -p "$root$work/src"
git -C "$repo" archive --format=tar "$commit" | tar -x -C "$root$work/src"

# yaml-cpp's source package, fetched with this machine's apt into the root's
# cache, then built inside the root with its cross compiler.
deps=/var/cache/pmx-deps
PMX_DEPS_CACHE=$root$deps PMX_DEBIAN_MIRROR=$mirror bash "$repo/scripts/build-yaml-cpp.sh" --fetch-only
toolchain=$work/src/cmake/toolchains/aarch64-linux-gnu.cmake
in_root env PMX_DEPS_CACHE=$deps nice -n 10 bash "$work/src/scripts/build-yaml-cpp.sh" --toolchain "$toolchain"

# CLI11 is headers only; the root's suite has none recent enough, so Debian
# 12's package is unpacked beside the sources.
unpack_cli11() {
  local deb=$root$deps/libcli11-dev_${cli11_version}_all.deb
  if [ ! -f "$deb" ]; then
    (cd "$root$deps" && apt-get download -q "libcli11-dev=$cli11_version" >/dev/null 2>&1) ||
      fail "cannot fetch libcli11-dev $cli11_version"
  fi
  rm -rf "$root$deps/cli11" && dpkg-deb -x "$deb" "$root$deps/cli11"
}

# The bench host's program tests start pmx-host, which starts the simulator:
# user-mode emulation cannot run them, the emulated board can. They are built
# with the tools in a folder of their own and staged with the files they name
# by absolute path (the programs, examples/, docs/) under the same paths, so
# that the board's root holds them where the test binary looks.
build_suite() {
  local dir=$work/build-suite stage=$outdir/bench-suite-aarch64 f
  say "building the bench host's program tests for the $suite root"
  unpack_cli11
  in_root env PMX_DEPS_CACHE=$deps \
    cmake -S "$work/src" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$deps/cli11/usr" \
    -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=ON -DPMX_BUILD_FUZZ=OFF -DPMX_BUILD_BENCH=OFF \
    -DPMX_WERROR=ON >"$cache/configure-suite-$suite.log" 2>&1 || {
    cat "$cache/configure-suite-$suite.log" >&2
    fail "configuring the program tests in the root failed"
  }
  in_root nice -n 10 cmake --build "$dir" -j"$(nproc)" \
    --target bench_host_program_test pmx-host pmx-meter-sim pmx4410tq ||
    fail "building the program tests in the root failed"
  mkdir -p "$outdir"
  stage=$(cd "$outdir" && pwd)/bench-suite-aarch64
  rm -rf "$stage" && mkdir -p "$stage/root$work/src" "$stage/root$dir"
  cp -a "$root$work/src/examples" "$root$work/src/docs" "$stage/root$work/src/"
  for f in pmx-host pmx-meter-sim pmx4410tq.so src/host/libpmxhost.so \
    tests/tools/bench_host/bench_host_program_test; do
    [ -f "$root$dir/$f" ] || fail "the program tests' build has no $f"
    mkdir -p "$(dirname "$stage/root$dir/$f")"
    # Debug information would only fill the board's memory.
    in_root aarch64-linux-gnu-objcopy --strip-debug "$dir/$f" "$dir/$f.stripped"
    mv "$root$dir/$f.stripped" "$stage/root$dir/$f"
  done
  echo "$dir/tests/tools/bench_host/bench_host_program_test" >"$stage/test-program"
  echo "$commit" >"$stage/commit"
  echo "$work/src" >"$stage/source-dir"
  say "program tests for $suite: $stage ($(du -sh "$stage" | cut -f1))"
}
if [ "$with_suite" = only ]; then
  build_suite
  exit 0
fi

say "building in the $suite root"
in_root env PMX_DEPS_CACHE=$deps SOURCE_DATE_EPOCH="$epoch" \
  cmake -S "$work/src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPMX_BUILD_TESTS=ON -DPMX_BUILD_TOOLS=OFF -DPMX_BUILD_FUZZ=OFF -DPMX_BUILD_BENCH=OFF \
  -DPMX_WERROR=ON >"$cache/configure-$suite.log" 2>&1 || {
  cat "$cache/configure-$suite.log" >&2
  fail "configuring in the root failed"
}
in_root env SOURCE_DATE_EPOCH="$epoch" nice -n 10 cmake --build "$work/build" -j"$(nproc)" ||
  fail "building in the root failed"

say "running the driver and host tests under qemu-aarch64 in the root"
# From the build directory: this ctest ignores --test-dir.
in_root sh -c "cd $work/build && ctest --output-on-failure --no-tests=error --timeout 900 -j$(nproc)" ||
  fail "tests failed in the $suite root"

# The stripped file and its debug file, linked by build id and debuglink.
say "splitting the debug information"
in_root sh -ec "cd $work && rm -rf out && mkdir out && cd out
  aarch64-linux-gnu-objcopy --only-keep-debug ../build/pmx4410tq.so pmx4410tq.so.debug
  aarch64-linux-gnu-objcopy --strip-all --add-gnu-debuglink=pmx4410tq.so.debug \
    ../build/pmx4410tq.so pmx4410tq.so"

# A native pmx-host reads the result.
host=${PMX_HOST:-$repo/build/pmx-host}
if [ ! -x "$host" ]; then
  say "building a native pmx-host to read the plug-in with"
  cmake -S "$repo" -B "$repo/build-controller-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPMX_BUILD_TESTS=OFF -DPMX_BUILD_TOOLS=ON >/dev/null
  nice -n 10 cmake --build "$repo/build-controller-host" -j"$(nproc)" --target pmx-host
  host=$repo/build-controller-host/pmx-host
fi

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
so=$outdir/pmx4410tq.so
cp "$root$work/out/pmx4410tq.so" "$root$work/out/pmx4410tq.so.debug" "$outdir/"
"$host" inspect --json "$so" >"$outdir/inspect.json" || fail "pmx-host could not read $so"
"$host" inspect "$so" --against "$root" >"$outdir/against.txt" ||
  fail "the $suite root does not provide what the plug-in needs: $(cat "$outdir/against.txt")"

pkg_version() { in_root dpkg-query -W -f='${Version}' "$1"; }
compiler=$(in_root aarch64-linux-gnu-g++ --version | head -n1)
yaml_version=$(sed -n 's/^yaml_source_version=//p' "$repo/scripts/build-yaml-cpp.sh")

# The manifest, and the checks on what the file asks of the controller.
PMX_MAX_GLIBC=$max_glibc PMX_MAX_GLIBCXX=$max_glibcxx PMX_ALLOWED_NEEDED=$allowed_needed \
  PMX_COMMIT=$commit PMX_EPOCH=$epoch PMX_SUITE=$suite PMX_COMPILER=$compiler \
  PMX_JSONCPP="$(pkg_version libjsoncpp-dev:arm64)" PMX_LIBC="$(pkg_version libc6:arm64)" \
  PMX_LIBSTDCXX="$(pkg_version libstdc++6:arm64)" PMX_BOOST="$(pkg_version libboost-dev:arm64)" \
  PMX_YAML="$yaml_version" PMX_OUT=$outdir \
  python3 - <<'PY' || fail "the plug-in fails the controller checks"
import hashlib, json, os, re, sys

env = os.environ
out = env["PMX_OUT"]
info = json.load(open(os.path.join(out, "inspect.json")))

def sha256(name):
    with open(os.path.join(out, name), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

def version_tuple(v):
    return tuple(int(x) for x in v.split("_", 1)[1].split("."))

problems = []
if info["exports"] != ["get_providers"]:
    problems.append("exports %s, not get_providers only" % " ".join(info["exports"]))
extra = [n for n in info["needed"] if not re.fullmatch(env["PMX_ALLOWED_NEEDED"], n)]
if extra:
    problems.append("needs %s" % " ".join(extra))
if info["runpath"] or info["rpath"]:
    problems.append("has a run path: %s" % (info["runpath"] or info["rpath"]))
highest = info["highest_versions"]
for family, limit in (("GLIBC", env["PMX_MAX_GLIBC"]), ("GLIBCXX", env["PMX_MAX_GLIBCXX"])):
    got = highest.get(family)
    if got and version_tuple(got) > version_tuple(family + "_" + limit):
        problems.append("needs %s, more than %s_%s" % (got, family, limit))
if not info["build_id"] or info["debuglink"] != "pmx4410tq.so.debug":
    problems.append("has no build id or no debug link")
package = info.get("package") or {}
if not isinstance(package, dict) or "version" not in package:
    problems.append("carries no version note")
if problems:
    for p in problems:
        print("build-controller: pmx4410tq.so " + p, file=sys.stderr)
    sys.exit(1)

manifest = {
    "name": package.get("name"),
    "version": package["version"],
    "git_commit": env["PMX_COMMIT"],
    "source_date_epoch": int(env["PMX_EPOCH"]),
    "file": "pmx4410tq.so",
    "sha256": sha256("pmx4410tq.so"),
    "debug_file": "pmx4410tq.so.debug",
    "debug_sha256": sha256("pmx4410tq.so.debug"),
    "build_id": info["build_id"],
    "architecture": info["architecture"],
    "exports": info["exports"],
    "needed": info["needed"],
    "runpath": None,
    "highest_versions": {k: highest[k] for k in ("GLIBC", "GLIBCXX", "CXXABI", "GCC") if k in highest},
    "build_userland": "Debian " + env["PMX_SUITE"],
    "compiler": env["PMX_COMPILER"],
    "libraries": {
        "jsoncpp": env["PMX_JSONCPP"] + " (shared, the host's)",
        "yaml-cpp": env["PMX_YAML"] + " (static, from the Debian source package)",
        "glibc": env["PMX_LIBC"],
        "libstdc++": env["PMX_LIBSTDCXX"],
        "boost": env["PMX_BOOST"] + " (headers)",
    },
}
with open(os.path.join(out, "pmx4410tq.manifest.json"), "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
rm -f "$outdir/inspect.json"
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$outdir/pmx4410tq.manifest.json")
jsoncpp_soname=$(python3 -c 'import json,sys; print(next(n for n in json.load(open(sys.argv[1]))["needed"] if n.startswith("libjsoncpp")))' "$outdir/pmx4410tq.manifest.json")
say "plug-in checks passed:"
sed 's/^/  /' "$outdir/against.txt"
rm -f "$outdir/against.txt"

# The release bundle: fixed order, owner, modes and dates, gzip without a name
# or time, so that the same commit gives the same bytes.
name=pmx4410tq-$version-aarch64
scratch=$(mktemp -d)
stage=$scratch/$name
git -C "$repo" archive --format=tar --prefix="$name/" "$commit" \
  examples/settings examples/ini examples/host_tables | tar -x -C "$scratch"
cp "$outdir/pmx4410tq.so" "$outdir/pmx4410tq.so.debug" "$outdir/pmx4410tq.manifest.json" "$stage/"
cat >"$stage/INSTALL.txt" <<NOTE
pmx4410tq $version for the controller (64-bit ARM Linux)

Files
  pmx4410tq.so                the plug-in (stripped)
  pmx4410tq.so.debug          its debug information; keep it off the unit, give it to
                              gdb beside the plug-in (matched by build id and debug link)
  pmx4410tq.manifest.json     what the plug-in is and asks of the unit, with its sha256
  examples/settings/          example device settings (JSON)
  examples/ini/               rule files, one folder per rule source
  examples/host_tables/       example host tables (alarm levels, values, reports)

Where it goes
  Copy pmx4410tq.so into the host framework's plug-in folder on the unit (the
  bench host's layout uses lib/pmx/plugins/), mode 0644, and restart the host.
  Rule files go under ini/ in the host's working folder, as in examples/ini/.

What it needs on the unit
  - 64-bit ARM Linux with glibc 2.17 or newer
  - libstdc++ of GCC 9 or newer (GLIBCXX_3.4.26), libgcc_s.so.1
  - $jsoncpp_soname: the jsoncpp the host itself uses. Values cross between host
    and plug-in, so the plug-in must be built against the host's jsoncpp; a unit
    with another soname needs a build from the matching userland.
  Nothing else: yaml-cpp is inside the file.

How to check it before putting it on a unit
  sha256sum pmx4410tq.so           compare with "sha256" in the manifest
  pmx-host inspect pmx4410tq.so --against ROOT
                                   ROOT: a copy of the unit's root file system,
                                   or / when run on the unit; exit status 0 when
                                   it provides every library and version needed
NOTE
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/pmx4410tq.so"
find "$stage" -exec touch -h -d "@$epoch" {} +
bundle=$outdir/$name.tar.gz
(cd "$scratch" && LC_ALL=C tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
  --mtime="@$epoch" -cf - "$name") | gzip -n -9 >"$bundle"

# The bench host for the controller's userland (scripts/test-board.sh runs it
# on an emulated board), in a build folder of its own so that the plug-in's
# build and its test run above stay as they are.
if [ "${PMX_SKIP_TOOLS:-}" != 1 ]; then
  say "building pmx-host for the $suite root"
  unpack_cli11
  in_root env SOURCE_DATE_EPOCH="$epoch" PMX_DEPS_CACHE=$deps \
    cmake -S "$work/src" -B "$work/build-tools" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$deps/cli11/usr" -DCMAKE_INSTALL_PREFIX=/opt/pmx \
    -DPMX_BUILD_TESTS=OFF -DPMX_BUILD_TOOLS=ON -DPMX_BUILD_FUZZ=OFF -DPMX_BUILD_BENCH=OFF \
    -DPMX_WERROR=ON >"$cache/configure-tools-$suite.log" 2>&1 || {
    cat "$cache/configure-tools-$suite.log" >&2
    fail "configuring pmx-host in the root failed"
  }
  in_root env SOURCE_DATE_EPOCH="$epoch" nice -n 10 cmake --build "$work/build-tools" \
    -j"$(nproc)" --target pmx-host || fail "building pmx-host in the root failed"
  # Only pmx-host and the runtime library it loads: the plug-in comes from the bundle.
  rm -rf "$root$work/tools-stage"
  for dir in src/host tools/bench_host; do
    in_root env DESTDIR="$work/tools-stage" cmake -DCMAKE_INSTALL_DO_STRIP=1 \
      -P "$work/build-tools/$dir/cmake_install.cmake" >/dev/null ||
      fail "installing pmx-host in the root failed"
  done
  rm -rf "$outdir/pmx-host-aarch64"
  cp -a "$root$work/tools-stage/opt/pmx" "$outdir/pmx-host-aarch64"
  say "pmx-host for $suite: $outdir/pmx-host-aarch64 (prefix /opt/pmx)"
fi
if [ "$with_suite" = 1 ]; then
  build_suite
fi

say "done: $outdir"
(cd "$outdir" && sha256sum pmx4410tq.so pmx4410tq.so.debug pmx4410tq.manifest.json "$name.tar.gz" | sed 's/^/  /')
