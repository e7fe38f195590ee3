#!/usr/bin/env bash
# Builds the Debian package of the bench tools from an existing build tree,
# has lintian judge it (any error or warning fails), unpacks it into a scratch
# root (never the system) and runs what it holds: pmx-host --version, a lint
# of the shipped example settings, a simulated run and the completion script.
# Usage: scripts/test-package.sh [build-dir]
# PMX_PACKAGE_MAINTAINER ("Name <address>"), when set, is configured into the
# build tree first; otherwise the tree must already name one.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(cd "${1:-build}" && pwd)"
bash scripts/install-deps.sh --package >&2

if [ -n "${PMX_PACKAGE_MAINTAINER:-}" ]; then
  cmake -DPMX_PACKAGE_MAINTAINER="$PMX_PACKAGE_MAINTAINER" "$build_dir" >/dev/null
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=("$scratch"/package/*.deb)
echo "package: ${deb[0]##*/}"
dpkg-deb --info "${deb[0]}" | grep -E '^ (Package|Version|Maintainer|Depends):'
lintian --fail-on error,warning "${deb[0]}"
echo "lintian: no error, no warning"
# The host library is private to the tools: nothing for ldconfig to do.
if dpkg-deb --ctrl-tarfile "${deb[0]}" | tar -t | grep -E 'post(inst|rm)|triggers'; then
  echo "test-package: the package has maintainer scripts or triggers" >&2
  exit 1
fi
root="$scratch/root"
dpkg -x "${deb[0]}" "$root"
test -s "$root"/usr/lib/*/pmx4410tq-bench/libpmxhost.so

host="$root/usr/bin/pmx-host"
"$host" --version
"$host" --version | grep -q "^plug-in: $root/usr/.*/pmx/plugins/pmx4410tq.so, build-id [0-9a-f]\{16,\}$"
"$root/usr/bin/pmx-meter-sim" --version

gzip -t "$root/usr/share/man/man1/pmx-host.1.gz" "$root/usr/share/man/man1/pmx-meter-sim.1.gz"
docs="$root/usr/share/doc/pmx4410tq-bench"
test -s "$docs/bench-host.md"
test -s "$docs/copyright"
gzip -t "$docs/changelog.gz"
examples="$root/usr/share/pmx4410tq/examples"
test -s "$examples/settings/mode5.json"

# The shipped examples, used from the installed tree.
work="$scratch/work"
mkdir -p "$work"
cd "$work"
for settings in "$examples"/settings/*.json; do
  tables="$examples/host_tables/$(basename "$settings")"
  if [ -f "$tables" ]; then tables=(--host-tables "$tables"); else tables=(); fi
  "$host" check --strict --settings "$settings" "${tables[@]}" --workdir "$examples" >/dev/null
done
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
