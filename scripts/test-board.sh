#!/usr/bin/env bash
# Runs the controller's release bundle and the AArch64 bench host on an
# emulated board: Debian 11's arm64 kernel under qemu-system-aarch64 (virt,
# one Cortex-A53, 512 MB), a guest root assembled from Debian 11's arm64
# packages, and a PCI 16550 UART as the meter's line. The line is a
# pseudo-terminal of this machine on which the native pmx-meter-sim plays the
# phase-loss scenario at 9600 8E1, paced as on a wire.
#
# Usage: test-board.sh [--no-self-check] [--with-suite] [--fetch-only] [CONTROLLER_OUT]
#   CONTROLLER_OUT  what scripts/build-controller.sh made (default:
#                   build-controller-out): the release bundle and pmx-host-aarch64/
#   --no-self-check skip the second boot that shows the run step failing with
#                   the meter on 8N1
#   --with-suite    also run the bench host's program tests in a boot of their
#                   own (built in the controller root into
#                   CONTROLLER_OUT/bench-suite-aarch64/ unless already there for
#                   this commit); a long run, not part of CI
#   --fetch-only    only download the board's packages into the cache (needs
#                   the controller root, not its build), so that a later run
#                   finds them there; CI does this while it compiles
#
# Each step prints its verdict; the script exits non-zero when one fails.
# Environment: PMX_ROOT_CACHE (as build-controller.sh), PMX_BUILD (native
# build folder with pmx-host, pmx-meter-sim and pmx4410tq.so; default build/,
# built if missing), PMX_BOARD_KEEP=1 keeps the work folder. The guest's
# outputs (events, history, logs) and console go to CONTROLLER_OUT/board/.
# Needs root (the package downloads run in the controller root).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "test-board: $*"; }
fail() {
  echo "test-board: $*" >&2
  exit 1
}

self_check=1
with_suite=0
fetch_only=0
outdir=$repo/build-controller-out
while (($#)); do
  case $1 in
    --no-self-check) self_check=0 ;;
    --with-suite) with_suite=1 ;;
    --fetch-only) fetch_only=1 ;;
    -*) fail "unknown option '$1' (usage: test-board.sh [--no-self-check] [--with-suite] [--fetch-only] [CONTROLLER_OUT])" ;;
    *) outdir=$1 ;;
  esac
  shift
done

stage_start=$(date +%s.%N)
suite=bullseye
cache=${PMX_ROOT_CACHE:-/var/cache/pmx4410tq}
root=$cache/root-$suite-amd64
build=${PMX_BUILD:-$repo/build}
scenario=$repo/examples/scenarios/phase_c_loss.json
settings=$repo/examples/settings/mode1-9600-8e1.json
line=9600,8E1
rounds=20
boot_limit=120
# A whole guest session, boot included; only a hang gets near it.
session_limit=900
# The program tests under full emulation take many times their native time;
# the guest stops them at suite_limit and still hands out what they wrote.
suite_limit=3000
suite_session_limit=3300

[ "$(id -u)" -eq 0 ] || fail "needs root (package downloads in the controller root)"
[ -d "$root/usr/bin" ] || fail "missing controller root $root: run scripts/build-controller.sh first"
# Fetching needs only the root: the emulators and the build may come later.
if ((fetch_only)); then
  with_suite=0
else
  command -v qemu-system-aarch64 >/dev/null ||
    fail "missing qemu: qemu-system-aarch64 not found (package qemu-system-arm; run scripts/install-cross-deps.sh)"
  for tool in cpio dpkg-deb python3 qemu-aarch64; do
    command -v "$tool" >/dev/null || fail "missing $tool: run scripts/install-cross-deps.sh"
  done
  bundle=$(ls "$outdir"/pmx4410tq-*-aarch64.tar.gz 2>/dev/null | head -n1 || true)
  [ -n "$bundle" ] || fail "missing release bundle in $outdir: run scripts/build-controller.sh first"
  [ -x "$outdir/pmx-host-aarch64/bin/pmx-host" ] ||
    fail "missing AArch64 pmx-host in $outdir/pmx-host-aarch64: run scripts/build-controller.sh first"
fi

# --- the program tests, built in the controller root -------------------------
suite_build_seconds=
if ((with_suite)); then
  suite_stage=$outdir/bench-suite-aarch64
  # Built again when what they are compiled from differs from the commit they
  # were built from; the examples and docs they read come from HEAD anyway.
  built_from=$(cat "$suite_stage/commit" 2>/dev/null || true)
  if [ -n "$built_from" ] && [ -s "$suite_stage/source-dir" ] && git -C "$repo" diff --quiet "$built_from" HEAD -- \
    CMakeLists.txt cmake include src tools tests packaging scripts/build-yaml-cpp.sh 2>/dev/null; then
    say "reusing the program tests built from $built_from in $suite_stage"
  else
    say "building the program tests in the controller root (PMX_WITH_SUITE=only build-controller.sh)"
    built=$(date +%s)
    PMX_WITH_SUITE=only bash "$repo/scripts/build-controller.sh" "$outdir" >"$outdir/bench-suite-build.log" 2>&1 ||
      fail "building the program tests failed: $(tail -n 5 "$outdir/bench-suite-build.log")"
    suite_build_seconds=$(($(date +%s) - built))
    say "program tests built in $suite_build_seconds s"
  fi
  [ -s "$suite_stage/test-program" ] || fail "missing program tests in $suite_stage"
  suite_stage=$(cd "$suite_stage" && pwd)
fi

# Everything started here is ended here, by process id.
pids=()
work=$(mktemp -d /tmp/pmx-board.XXXXXX)
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "${PMX_BOARD_KEEP:-}" = 1 ]; then
    echo "test-board: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- native programs --------------------------------------------------------
if ((fetch_only == 0)) &&
  { [ ! -x "$build/pmx-host" ] || [ ! -x "$build/pmx-meter-sim" ] || [ ! -f "$build/pmx4410tq.so" ]; }; then
  say "building the native pmx-host, pmx-meter-sim and plug-in in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPMX_BUILD_TESTS=OFF -DPMX_BUILD_TOOLS=ON >/dev/null
  fi
  nice -n 10 cmake --build "$build" -j"$(nproc)" --target pmx-host pmx-meter-sim pmx4410tq >/dev/null ||
    fail "building the native programs failed"
fi

# --- arm64 packages and the kernel, cached by what they hold -----------------
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
kernel_package=$(in_root apt-cache pkgnames linux-image-5.10.0- 2>/dev/null |
  grep -E '^linux-image-5\.10\.0-[0-9]+-arm64-unsigned$' | sort -V | tail -n1 || true)
[ -n "$kernel_package" ] || fail "missing kernel: no linux-image-5.10.0-*-arm64-unsigned in the $suite root's package lists"
packages=(
  "$kernel_package" busybox-static libc6 libgcc-s1 libstdc++6 libjsoncpp24 libsqlite3-0 coreutils
)
# What the program tests and the simulator need beyond the board's packages,
# and the report's chart library, which Debian 11 lacks: architecture-free,
# from this machine's Debian 12, where pmx-host reads it on any system.
suite_packages=(libmodbus5)
dygraphs_version=2.2.1-1
# download_debs VAR PACKAGE...: their arm64 .debs, cached in a folder named
# by the list, which VAR is set to.
download_debs() {
  local var=$1 dir
  shift
  dir=$cache/board-$suite/$(printf '%s\n' "$@" | sha256sum | cut -c1-16)
  if [ ! -f "$dir/.complete" ]; then
    say "downloading $* (arm64) into $dir"
    rm -rf "$dir" && mkdir -p "$dir"
    fetch() {
      in_root sh -c "mkdir -p /tmp/board-debs && cd /tmp/board-debs && rm -f ./*.deb &&
        apt-get download -q $(printf '%s:arm64 ' "$@")" >"$dir/download.log" 2>&1
    }
    if ! fetch "$@"; then
      # The root's package lists may be older than the mirror.
      in_root apt-get update -qq >>"$dir/download.log" 2>&1 || true
      fetch "$@" || fail "missing package: apt-get download failed in the $suite root, see $dir/download.log"
    fi
    mv "$root"/tmp/board-debs/*.deb "$dir/"
    touch "$dir/.complete"
  else
    say "reusing the arm64 packages in $dir"
  fi
  printf -v "$var" %s "$dir"
}
download_debs debs "${packages[@]}"
if ((fetch_only)); then
  say "the board's packages are in $debs"
  exit 0
fi
deb_of() {
  local f
  f=$(ls "${2:-$debs}/$1"_*_arm64.deb 2>/dev/null | head -n1 || true)
  [ -n "$f" ] || fail "missing package: $1 (arm64) not in ${2:-$debs}"
  echo "$f"
}

# --- the guest's root, an initramfs ------------------------------------------
say "assembling the guest root"
mkdir -p "$work/pkg" "$work/rootfs"
dpkg-deb -x "$(deb_of "$kernel_package")" "$work/pkg/kernel"
kernel=$(ls "$work"/pkg/kernel/boot/vmlinuz-* 2>/dev/null | head -n1 || true)
[ -n "$kernel" ] || fail "missing kernel: no /boot/vmlinuz-* in $kernel_package"
rootfs=$work/rootfs
for p in libc6 libgcc-s1 libstdc++6 libjsoncpp24 libsqlite3-0 busybox-static; do
  dpkg-deb -x "$(deb_of "$p")" "$rootfs"
done
rm -rf "$rootfs/usr/share/doc" "$rootfs/usr/share/lintian" "$rootfs/usr/share/man" \
  "$rootfs/usr/lib/aarch64-linux-gnu/gconv"
# stty from coreutils: the program a person on the unit would use.
dpkg-deb -x "$(deb_of coreutils)" "$work/pkg/coreutils"
mkdir -p "$rootfs/usr/bin" "$rootfs/usr/sbin" "$rootfs/sbin"
cp "$work/pkg/coreutils/bin/stty" "$rootfs/usr/bin/stty"
for applet in $(qemu-aarch64 "$rootfs/bin/busybox" --list); do
  [ "$applet" = stty ] && continue
  [ -e "$rootfs/bin/$applet" ] || ln -s busybox "$rootfs/bin/$applet"
done
# The bench host as installed, and the release bundle unpacked as its notes say.
mkdir -p "$rootfs/opt" "$rootfs/work/out" "$rootfs/tmp" "$rootfs/etc" "$rootfs/proc" "$rootfs/sys" "$rootfs/dev"
cp -a "$outdir/pmx-host-aarch64" "$rootfs/opt/pmx"
tar -xzf "$bundle" -C "$rootfs/opt"
bundle_dir=$(basename "$bundle" .tar.gz)
mkdir -p "$rootfs/opt/pmx/lib/pmx/plugins"
install -m 0644 "$rootfs/opt/$bundle_dir/pmx4410tq.so" "$rootfs/opt/pmx/lib/pmx/plugins/pmx4410tq.so"
cp -a "$rootfs/opt/$bundle_dir/examples/ini" "$rootfs/work/ini"
cp "$settings" "$rootfs/work/settings.json"
chmod 1777 "$rootfs/tmp"
# The kernel opens the console for init before anything mounts /dev.
mknod -m 0600 "$rootfs/dev/console" c 5 1
printf 'root:x:0:0:root:/root:/bin/sh\nmeter:x:1000:1000:bench user:/tmp:/bin/sh\n' >"$rootfs/etc/passwd"
printf 'root:x:0:\nmeter:x:1000:\n' >"$rootfs/etc/group"
install -m 0755 "$repo/scripts/board-init.sh" "$rootfs/init"
(cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --owner=0:0) >"$work/rootfs.cpio"
say "guest root: $(du -sh "$work/rootfs.cpio" | cut -f1), kernel $(basename "$kernel") from $kernel_package"

# Tests of the program suite that cannot work on the board, each with why.
suite_exclusions=(
  "ProgramInspect.TellsARootThatProvidesAllFromOneThatLacksALibraryOrVersion|copies the libraries from /usr/lib/<triplet> (a merged /usr); Debian 11 keeps libc and libm in /lib"
  "ProgramScan.KeepsWhatItFoundWhenTheLineFailsLater|its simulator quits 0.5 s after it starts when no request came, less than pmx-host takes to start under full emulation"
)
if ((with_suite)); then
  # The program tests and the programs they start, at the paths compiled into
  # them, and the libraries they need beyond the board's: a second archive that
  # the kernel unpacks over the first.
  suite_debs=
  download_debs suite_debs "${suite_packages[@]}"
  suite_root=$work/suite-root
  mkdir -p "$suite_root/work/suite"
  for p in "${suite_packages[@]}"; do
    dpkg-deb -x "$(deb_of "$p" "$suite_debs")" "$suite_root"
  done
  dygraphs_deb=$cache/board-$suite/libjs-dygraphs_${dygraphs_version}_all.deb
  if [ ! -f "$dygraphs_deb" ]; then
    (cd "$cache/board-$suite" && apt-get download -q "libjs-dygraphs=$dygraphs_version" >/dev/null 2>&1) ||
      fail "missing package: cannot fetch libjs-dygraphs $dygraphs_version with this machine's apt"
  fi
  dpkg-deb -x "$dygraphs_deb" "$suite_root"
  rm -rf "${suite_root:?}/usr/share/doc" "$suite_root/usr/share/lintian" "$suite_root/usr/share/man"
  cp -a "$suite_stage/root/." "$suite_root/"
  suite_src=$suite_root$(cat "$suite_stage/source-dir")
  rm -rf "$suite_src/examples" "$suite_src/docs"
  git -C "$repo" archive --format=tar HEAD examples docs | tar -x -C "$suite_src"
  cp "$suite_stage/test-program" "$suite_root/work/suite/program"
  filter=
  for exclusion in "${suite_exclusions[@]}"; do
    filter+=${filter:+:}${exclusion%%|*}
    say "suite: excluded ${exclusion%%|*}: ${exclusion#*|}"
  done
  echo "*${filter:+-$filter}" >"$suite_root/work/suite/filter"
  echo "$suite_limit" >"$suite_root/work/suite/limit"
  (cd "$suite_root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --owner=0:0) >"$work/suite.cpio"
  cat "$work/rootfs.cpio" "$work/suite.cpio" >"$work/rootfs-suite.cpio"
  say "guest root with the program tests: $(du -sh "$work/rootfs-suite.cpio" | cut -f1)"
fi

# --- the meter --------------------------------------------------------------
# start_meter LINE LOG: the simulator on a new pty; sets meter_pid and meter_pty.
start_meter() {
  local fifo=$work/meter.fifo
  rm -f "$fifo" && mkfifo "$fifo"
  nice -n 5 "$build/pmx-meter-sim" --pty --pace --line "$1" --scenario "$scenario" >"$fifo" 2>"$2" &
  meter_pid=$!
  pids+=("$meter_pid")
  exec 8<"$fifo"
  meter_pty=
  read -r -t 20 meter_pty <&8 || true
  exec 8<&-
  [[ $meter_pty == /dev/pts/* ]] || fail "the meter simulator did not start, see $2: $(cat "$2")"
}
stop_meter() {
  kill "$meter_pid" 2>/dev/null || true
  wait "$meter_pid" 2>/dev/null || true
}

# --- the native run the guest's must equal ----------------------------------
say "native run: $rounds rounds at $line on a pty"
start_meter "$line" "$work/native-meter.log"
mkdir -p "$work/native"
cp -a "$rootfs/work/ini" "$work/native/ini"
(cd "$work/native" && "$build/pmx-host" run --port "$meter_pty" --settings "$settings" \
  --plugin "$build/pmx4410tq.so" --rounds "$rounds" --interval 0 \
  --events "$work/native/events.jsonl" --history "$work/native/history.db" >"$work/native/run.log" 2>&1) ||
  fail "native run: FAIL (exit $?), see below
$(tail -n 20 "$work/native/run.log")"
stop_meter
say "native run: ok ($(wc -l <"$work/native/events.jsonl") events)"

# --- the board --------------------------------------------------------------
# boot_board LINE STEPS NAME [INITRD [LIMIT]]: one guest session with the
# meter on LINE, powered off within LIMIT s (default session_limit); its
# console goes to $work/NAME.console and its outputs to $work/NAME/.
boot_board() {
  local meter_line=$1 steps=$2 name=$3 console=$work/$3.console
  local initrd=${4:-$work/rootfs.cpio} limit=${5:-$session_limit}
  start_meter "$meter_line" "$work/$name-meter.log"
  : >"$console"
  local started
  started=$(date +%s.%N)
  nice -n 10 qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 1 -m 512 \
    -nodefaults -display none -no-reboot \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=3 board.line=$meter_line board.rounds=$rounds board.steps=$steps" \
    -chardev file,id=console,path="$console" -serial chardev:console \
    -chardev serial,id=line,path="$meter_pty" -device pci-serial,chardev=line \
    >"$work/$name.qemu.log" 2>&1 &
  qemu_pid=$!
  pids+=("$qemu_pid")
  local waited=0
  until grep -q '^board: init' "$console"; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      fail "no boot: qemu ended before init: $(tail -n 5 "$work/$name.qemu.log" "$console")"
    fi
    if ((waited >= boot_limit * 10)); then
      kill "$qemu_pid" 2>/dev/null || true
      fail "no boot in $boot_limit s: the guest did not reach init"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  boot_seconds=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$started" "$(date +%s.%N)")
  say "$name: booted to init in $boot_seconds s ($(sed -n 's/^board: init at \([0-9.]*\) s.*/\1/p' "$console" | head -n1) s of the guest's uptime)"
  waited=0
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if ((waited >= limit)); then
      kill "$qemu_pid" 2>/dev/null || true
      fail "$name: the guest did not power off within $limit s"
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$qemu_pid" 2>/dev/null || true
  stop_meter
  # The console's lines end in CR LF.
  tr -d '\r' <"$console" >"$console.lf" && mv "$console.lf" "$console"
  grep -q '^board: done' "$console" || fail "$name: the guest stopped before its last step: $(tail -n 5 "$console")"
  grep '^board: ' "$console" | grep -v '^board: \(init\|done\|out\)' | sed "s/^board: /test-board: $name: /"
  mkdir -p "$work/$name"
  sed -n '/^board: out-begin$/,/^board: out-end$/p' "$console" | sed '1,2d;$d' | grep -v '^====$' |
    base64 -d | tar -xzf - -C "$work/$name" || fail "$name: the guest's outputs did not come out whole"
}

verdicts=0
board_fail() {
  echo "test-board: $*" >&2
  verdicts=1
}

boot_board "$line" all board
board_boot=$boot_seconds
grep -q '^board: .*: FAIL' "$work/board.console" && verdicts=1

# The guest's events must equal the native run's, event by event, once what
# depends on the machine and the moment (host_time, the records' time stamps,
# paths, CPU figures) is taken out.
if python3 - "$work/native/events.jsonl" "$work/board/events.jsonl" <<'PY'; then
import datetime, json, sys

def record_times(event):
    # A record carries the host's clock, to the second, as year (little end
    # first), month, day, hour, minute, second: the moment, not the meter.
    stamps = []
    if isinstance(event.get("time"), str):
        stamps.append(datetime.datetime.fromisoformat(event["time"]))
    if isinstance(event.get("host_time"), str):
        base = datetime.datetime.fromisoformat(event["host_time"]).replace(microsecond=0)
        stamps += [base + datetime.timedelta(seconds=d) for d in (0, -1, -2, 1)]
    return ["%02x%02x%02x%02x%02x%02x%02x" % (t.year & 0xFF, t.year >> 8, t.month, t.day, t.hour,
            t.minute, t.second) for t in stamps]

def plain(path):
    out = []
    with open(path) as f:
        for text in f:
            event = json.loads(text)
            if isinstance(event.get("hex"), str):
                for stamp in record_times(event):
                    event["hex"] = event["hex"].replace(stamp, "<time>")
            for key in list(event):
                if key in ("host_time", "time") or "cpu" in key.lower() or "path" in key.lower():
                    del event[key]
            out.append(event)
    return out

native, board = plain(sys.argv[1]), plain(sys.argv[2])
for i, (a, b) in enumerate(zip(native, board), 1):
    if a != b:
        print("test-board: events: FAIL, event %d differs:\n  native %s\n  board  %s"
              % (i, json.dumps(a, sort_keys=True), json.dumps(b, sort_keys=True)), file=sys.stderr)
        sys.exit(1)
if len(native) != len(board):
    print("test-board: events: FAIL, %d native events, %d on the board" % (len(native), len(board)),
          file=sys.stderr)
    sys.exit(1)
print("test-board: events: ok, the board's %d events equal the native run's" % len(board))
PY
  :
else
  verdicts=1
fi
if [ -s "$work/board/history.db" ] && "$build/pmx-host" history "$work/board/history.db" >/dev/null 2>&1; then
  say "history: ok, $(du -h "$work/board/history.db" | cut -f1) came out of the guest and reads back natively"
else
  board_fail "history: FAIL, no readable history came out of the guest"
fi
rm -rf "$outdir/board" && mkdir -p "$outdir/board" && cp -a "$work/board/." "$work/board.console" "$outdir/board/"
say "the guest's outputs and console: $outdir/board/"

if ((self_check)); then
  # The same run with the meter on another framing must fail.
  boot_board 9600,8N1 run self-check
  if grep -q '^board: run: FAIL' "$work/self-check.console"; then
    say "self-check: ok, the run step failed with the meter at 9600 8N1, as it should"
  else
    board_fail "self-check: FAIL, the run step passed with the meter at 9600 8N1"
  fi
fi

if ((with_suite)); then
  suite_started=$(date +%s)
  boot_board "$line" suite suite "$work/rootfs-suite.cpio" "$suite_session_limit"
  suite_wall=$(($(date +%s) - suite_started))
  suite_boot=$boot_seconds
  # The summary comes from gtest's own lines, which are there also when the
  # guest had to stop the tests at its limit.
  suite_ok=0
  if [ -f "$work/suite/suite.log" ] && python3 - "$work/suite/suite.log" >"$work/suite-summary.txt" <<'PY'; then
import re, sys

ends = {}
started = []
reason = {}
lines = open(sys.argv[1], errors="replace").read().splitlines()
body = []
total = None
for text in lines:
    m = re.match(r"\[ RUN      \] (\S+)$", text)
    if m:
        started.append(m.group(1))
        body = []
        continue
    m = re.match(r"\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$", text)
    if m:
        ends[m.group(2)] = m.group(1)
        if m.group(1) == "SKIPPED":
            said = [b.strip() for b in body if b.strip() and not b.strip().endswith("Skipped")]
            reason[m.group(2)] = said[-1] if said else "no reason given"
        continue
    body.append(text)
    m = re.match(r"\[==========\] \d+ tests? from .* ran\. \((\d+) ms total\)", text)
    if m:
        total = int(m.group(1)) / 1000.0

passed = [t for t in started if ends.get(t) == "OK"]
failed = [t for t in started if ends.get(t) == "FAILED"]
skipped = [t for t in started if ends.get(t) == "SKIPPED"]
unfinished = [t for t in started if t not in ends]
ok = started and not failed and not unfinished and total is not None
print("suite: %s, %d tests run, %d passed, %d failed, %d skipped%s, %s"
      % ("ok" if ok else "FAIL", len(started), len(passed), len(failed), len(skipped),
         ", stopped in %s" % unfinished[0] if unfinished else "",
         "in %.0f s of the guest's time" % total if total is not None else "did not finish"))
for t in failed:
    print("suite: failed: %s" % t)
for t in skipped:
    print("suite: skipped: %s: %s" % (t, reason[t]))
sys.exit(0 if ok else 1)
PY
    suite_ok=1
  fi
  if ((suite_ok)); then
    sed 's/^/test-board: /' "$work/suite-summary.txt"
  else
    [ -s "$work/suite-summary.txt" ] || echo "suite: FAIL, no test output came out of the guest" >"$work/suite-summary.txt"
    sed 's/^/test-board: /' "$work/suite-summary.txt" >&2
    verdicts=1
  fi
  rm -rf "$outdir/board/suite" && mkdir -p "$outdir/board/suite" &&
    cp -a "$work/suite/." "$work/suite.console" "$outdir/board/suite/"
  say "the program tests' log, XML report and console: $outdir/board/suite/"
fi

stage_seconds=$(python3 -c "import sys; print('%.0f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$stage_start" "$(date +%s.%N)")
run_seconds=$(sed -n 's/^board: run: .* in \([0-9.]*\) s.*/\1/p' "$work/board.console" | head -n1)
say "times: boot $board_boot s, run of $rounds rounds ${run_seconds:-?} s, whole stage $stage_seconds s"
if ((with_suite)); then
  say "times of the program tests: ${suite_build_seconds:+build $suite_build_seconds s, }boot $suite_boot s, session $suite_wall s from start to power-off"
fi
((verdicts == 0)) || fail "some steps failed"
say "every step passed"
