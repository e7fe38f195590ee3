#!/usr/bin/env python3
"""Sites on the paced simulator: cycle time against the wire floor, and what a
dead meter costs the live ones.

Runs pmx-host run --site --simulate --pace --interval 0 with its events on,
and reads the cycle times from the publish events of the first meter (its
host_time, to the millisecond). Prints a Markdown report.

Usage: bench/site_bench.py --build BUILD_DIR [--cycles N] [--quick] [--docs FILE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from datetime import datetime

# A meter's round: five reads, request and reply characters of each.
REQUEST = 8
REPLIES = [5 + 2 * 4, 5 + 2 * 44, 5 + 2 * 2, 5 + 2 * 2, 5 + 2 * 2]


def character_seconds(baud):
    return 10.0 / baud  # 8N1: start, 8 data, stop


def frame_silence_seconds(baud):
    return 0.00175 if baud > 19200 else 3.5 * character_seconds(baud)


def wire_floor(meters, baud):
    """One cycle's characters and frame silences at the line's speed."""
    characters = meters * (len(REPLIES) * REQUEST + sum(REPLIES))
    frames = meters * 2 * len(REPLIES)
    return characters * character_seconds(baud) + frames * frame_silence_seconds(baud)


def write_site(folder, meters, baud, dead=()):
    os.makedirs(os.path.join(folder, "settings"), exist_ok=True)
    entries = []
    for slave in range(1, meters + 1):
        path = os.path.join(folder, "settings", "m%d.json" % slave)
        with open(path, "w") as f:
            json.dump({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},
                       "modbusSetting": {"slave_address": slave, "response_timeout_ms": 200,
                                         "baud_rate": baud}}, f)
        entry = {"name": "m%d" % slave, "settings": path, "data_id": slave}
        if slave in dead:
            entry["simulate"] = {"dead": True}
        entries.append(entry)
    site = os.path.join(folder, "site-%d-%d-%s.json" % (meters, baud, len(dead)))
    with open(site, "w") as f:
        json.dump({"interval": 0, "offline_after": 3, "meters": entries}, f)
    return site


BEGIN = "<!-- site bench: begin -->"
END = "<!-- site bench: end -->"


def write_docs(path, text):
    """Puts `text` between the markers, or at the end when they are not there yet."""
    with open(path) as f:
        old = f.read()
    block = BEGIN + "\n" + text + END + "\n"
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END) + 1:]
    else:
        new = old.rstrip("\n") + "\n\n" + block
    with open(path, "w") as f:
        f.write(new)


def stamp(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def run_site(build, folder, site, cycles):
    events = os.path.join(folder, "events.jsonl")
    cmd = [os.path.join(build, "pmx-host"), "run", "--site", site, "--simulate", "--pace",
           "--rounds", str(cycles), "--events", events, "--force", "--plugin-output", "none"]
    done = subprocess.run(cmd, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if done.returncode not in (0, 3):
        sys.exit("site bench: %s ended with %d:\n%s" % (" ".join(cmd), done.returncode,
                                                         done.stderr))
    with open(events) as f:
        return [json.loads(line) for line in f]


def host_cost(events):
    """pmx-host's CPU seconds and the transactions it made, from a run's events."""
    cpu = next(e["host_cpu_s"] for e in events if e["event"] == "bus")
    return cpu, sum(e["requests"] for e in events if e["event"] == "ledger")


def cpu_per_transaction(long_run, short_run):
    """Microseconds of host CPU a transaction, start-up cancelled out."""
    (cpu_long, tx_long), (cpu_short, tx_short) = host_cost(long_run), host_cost(short_run)
    return 1e6 * (cpu_long - cpu_short) / max(1, tx_long - tx_short)


def cycle_times(events, meter="m1", after_offline=False):
    """Seconds between the first meter's records, from the first offline event on."""
    started = not after_offline
    times = []
    for e in events:
        if e["event"] == "offline":
            started = True
        if started and e["event"] == "publish" and e.get("meter") == meter:
            times.append(stamp(e["host_time"]))
    return [b - a for a, b in zip(times, times[1:])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--docs", help="write the report into this Markdown file, between its "
                        "site bench markers")
    args = parser.parse_args()
    lines = []

    def add(text=""):
        print(text, flush=True)
        lines.append(text)

    cycles = 10 if args.quick else args.cycles
    build = os.path.abspath(args.build)

    add("### Sites on the paced simulator\n")
    add("Median cycle over %d cycles (the first meter's records apart) against the wire floor "
          "(requests and replies at the line's speed, one frame silence after each frame, no "
          "turnaround); targets 1.03x at 9600 baud, 1.10x at 115200. Host CPU a transaction: "
          "pmx-host's user and system time (the simulator apart) between a run of 5 cycles and "
          "the long one, over the transactions between them.\n" % cycles)
    add("| meters | baud | floor (ms) | median cycle (ms) | ratio | target | host CPU a "
          "transaction (us) |")
    add("|---:|---:|---:|---:|---:|---|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for baud, target in ((9600, 1.03), (115200, 1.10)):
            for meters in (1, 4, 16):
                n = cycles if meters < 16 or baud > 9600 else max(10, cycles // 5)
                site = write_site(folder, meters, baud)
                events = run_site(build, folder, site, n)
                cpu = cpu_per_transaction(events, run_site(build, folder, site, 5))
                median = statistics.median(cycle_times(events))
                floor = wire_floor(meters, baud)
                ratio = median / floor
                add("| %d | %d | %.1f | %.1f | %.3f | %s %.2fx | %.0f |" % (
                    meters, baud, 1000 * floor, 1000 * median, ratio,
                    "PASS" if ratio <= target else "MISS", target, cpu))

        add("\n### A dead meter\n")
        alone = cycle_times(run_site(build, folder, write_site(folder, 3, 9600), cycles + 1))
        events = run_site(build, folder, write_site(folder, 4, 9600, dead=(4,)), cycles + 10)
        with_dead = cycle_times(events, after_offline=True)[:cycles]
        ratio = statistics.mean(with_dead) / statistics.mean(alone)
        add("Four meters at 9600 8N1, time-out 200 ms, the fourth dead: once it is offline the "
              "live meters' mean cycle over %d cycles is %.1f ms, against %.1f ms for the same "
              "three meters alone: %.3fx (target 1.05x: %s)." % (
                  len(with_dead), 1000 * statistics.mean(with_dead),
                  1000 * statistics.mean(alone), ratio, "PASS" if ratio <= 1.05 else "MISS"))
        before = cycle_times(events)[:2]
        if before:
            add("Before it went offline its failed rounds made a cycle %.1f ms instead of "
                  "%.1f ms: each cost %.1f ms, its time-out and its request's wire time." % (
                      1000 * statistics.mean(before), 1000 * statistics.mean(alone),
                      1000 * (statistics.mean(before) - statistics.mean(alone))))
        # A cycle holding a probe, against a cycle of the three alone.
        m1 = [stamp(e["host_time"]) for e in events
              if e["event"] == "publish" and e.get("meter") == "m1"]
        costs = []
        for probe in (e for e in events if e["event"] == "probe"):
            at = stamp(probe["host_time"])
            spans = [b - a for a, b in zip(m1, m1[1:]) if a <= at <= b]
            costs += [span - statistics.mean(alone) for span in spans]
        if costs:
            add("Each of its %d unanswered probe(s) made its cycle %.1f ms longer." % (
                len(costs), 1000 * statistics.mean(costs)))

    if args.docs and not args.quick:
        write_docs(args.docs, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
