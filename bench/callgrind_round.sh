#!/usr/bin/env bash
# Instruction counts of one meter round under callgrind, for each carrier mode
# and receiver. Usage: bench/callgrind_round.sh [build-dir]   (default: build-bench)
# Needs valgrind. The counts repeat from run to run on the same build.
set -euo pipefail
build_dir="${1:-build-bench}"
program="$build_dir/bench/pmx_round_once"
[ -x "$program" ] || { echo "no $program: build with -DPMX_BUILD_BENCH=ON first" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

printf '%-6s %-14s %s\n' mode receiver instructions
for mode in 1 3 5; do
  for receiver in none do_nothing recording; do
    valgrind --tool=callgrind --toggle-collect='measured_round*' \
      --callgrind-out-file="$out/cg" "$program" "$mode" "$receiver" 2>"$out/log"
    count=$(sed -n 's/^==[0-9]*== Collected : //p' "$out/log")
    printf '%-6s %-14s %s\n' "$mode" "$receiver" "$count"
  done
done
