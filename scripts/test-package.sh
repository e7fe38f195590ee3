#!/usr/bin/env bash
# Builds the Debian package of the bench tools from an existing build tree,
# unpacks it into a scratch root (never the system) and runs what it holds:
# pmx-host --version, a lint of the shipped example settings, a simulated run
# and the completion script.  Usage: scripts/test-package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(cd "${1:-build}" && pwd)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=("$scratch"/package/*.deb)
echo "package: ${deb[0]##*/}"
dpkg-deb --info "${deb[0]}" | grep -E '^ (Package|Version|Depends):'
root="$scratch/root"
dpkg -x "${deb[0]}" "$root"

host="$root/usr/bin/pmx-host"
"$host" --version
"$host" --version | grep -q "^plug-in: $root/usr/.*/pmx/plugins/pmx4410tq.so, build-id [0-9a-f]\{16,\}$"
"$root/usr/bin/pmx-meter-sim" --version

test -s "$root/usr/share/man/man1/pmx-host.1"
test -s "$root/usr/share/man/man1/pmx-meter-sim.1"
test -s "$root/usr/share/doc/pmx4410tq/bench-host.md"
examples="$root/usr/share/pmx4410tq/examples"
test -s "$examples/settings/mode5.json"

# The shipped examples, used from the installed tree.
work="$scratch/work"
mkdir -p "$work"
cd "$work"
"$host" check --strict --settings "$examples/settings/mode5.json" --workdir "$examples"
"$host" run --settings "$examples/settings/mode1.json" --workdir "$examples" \
  --simulate "$examples/scenarios/phase_c_loss.json" --rounds 5 --interval 0.05 \
  --events events.jsonl 2> view.txt
cat view.txt
grep -q "^pmx-host: 5 rounds, 5 completed, 0 failed" view.txt
grep -q "PMX4410TQ::process_payload len" pmx-host-plugin.log
test "$(grep -c '"event":"publish"' events.jsonl)" -eq 5

# The completion script loads and offers the commands.
bash -c '
  source "$1"
  COMP_WORDS=(pmx-host ch); COMP_CWORD=1
  _pmx_host
  [ "${COMPREPLY[*]}" = check ]
' _ "$root/usr/share/bash-completion/completions/pmx-host"
echo "package test passed"
