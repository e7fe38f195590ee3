#!/usr/bin/env bash
# The demo: installs what it needs, builds, then runs the bench host with the
# plug-in against the simulated meter. Phase C fails and recovers in carrier
# mode 1, over ten rounds. Extra arguments go to `pmx-host run`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPMX_BUILD_TOOLS=ON -DPMX_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target pmx4410tq pmx-host pmx-meter-sim

out="$build/demo"
mkdir -p "$out"
rm -f "$out/history.sqlite" "$out/history.sqlite-wal" "$out/history.sqlite-shm" "$out/events.jsonl"

# The plug-in looks for its rule files under ./ini/ of the working directory.
"$build/pmx-host" run \
  --workdir "$root/examples" \
  --settings "$root/examples/settings/mode1.json" \
  --simulate "$root/examples/scenarios/phase_c_loss.json" \
  --rounds 10 --interval 0.5 \
  --query Ua --query Uc \
  --history "$out/history.sqlite" \
  --events "$out/events.jsonl" \
  "$@"

echo
echo "events:  $out/events.jsonl ($(wc -l <"$out/events.jsonl") lines)"
echo "history: $out/history.sqlite"
