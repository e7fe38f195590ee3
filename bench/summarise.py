#!/usr/bin/env python3
"""Prints the medians of a Google Benchmark JSON file (--benchmark_out, run with
--benchmark_repetitions) as a Markdown table: CPU time, its coefficient of
variation, and the rates (MB are 10^6 bytes), in the order the benchmarks are
declared. Usage: bench/summarise.py results.json"""

import json
import sys


def main(path: str) -> None:
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    cv = {r["run_name"]: r["cpu_time"] for r in runs if r.get("aggregate_name") == "cv"}
    print("| benchmark | CPU time (median) | CV | rate |")
    print("|---|---:|---:|---|")
    medians = [r for r in runs if r.get("aggregate_name") == "median"]
    medians.sort(key=lambda r: (r["family_index"], r["per_family_instance_index"]))
    for r in medians:
        rates = []
        if "bytes_per_second" in r:
            rates.append(f"{r['bytes_per_second'] / 1e6:.0f} MB/s")
        for key in ("transactions/s", "rounds/s"):
            if key in r:
                rates.append(f"{r[key] / 1e3:.0f} k {key}")
        label = f" ({r['label']})" if r.get("label") else ""
        print(f"| {r['run_name']}{label} | {r['cpu_time']:.1f} {r['time_unit']} "
              f"| {100 * cv.get(r['run_name'], 0):.1f} % | {', '.join(rates)} |")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
