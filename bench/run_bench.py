#!/usr/bin/env python3
"""Takes every figure of scripts/bench from a Release build with the bench
programs, prints them as one Markdown report and, with --docs, writes it into
that file between the markers below (added at the end the first time).

Usage: bench/run_bench.py --build DIR [--quick] [--docs FILE] [--command TEXT]

--quick runs a small version (fewer rule counts and rounds) to check that the
machinery works; its figures are not for the docs."""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- scripts/bench: begin -->"
END = "<!-- scripts/bench: end -->"

MODES = (1, 2, 3, 5)
RULE_COUNTS = (0, 10, 100, 1000, 10000)
QUICK_RULE_COUNTS = (0, 10, 100)

# A round on the wire: five requests of 8 bytes and replies of 13, 93, 9, 9
# and 9 bytes, and a silent interval of 3.5 characters after each of the ten
# frames.
ROUND_CHARACTERS = 5 * 8 + 13 + 93 + 9 + 9 + 9
ROUND_GAPS = 10


def floor_ms(baud, bits_per_character):
    return 1000.0 * (ROUND_CHARACTERS + 3.5 * ROUND_GAPS) * bits_per_character / baud


NICE = ["nice", "-n", "10"]


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def fail(text):
    sys.exit("scripts/bench: " + text)


# --- instructions per round (callgrind) ------------------------------------

def callgrind_count(rounds_program, mode, rules, rounds, scratch, quiet=False):
    log = os.path.join(scratch, "callgrind.log")
    run(NICE + ["valgrind", "--tool=callgrind", "--toggle-collect=measured_rounds*",
                "--callgrind-out-file=" + os.path.join(scratch, "callgrind.out"),
                "--log-file=" + log, rounds_program, str(mode), str(rules), str(rounds)] +
        (["quiet"] if quiet else []),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(log) as f:
        found = re.search(r"Collected : (\d+)", f.read())
    if not found:
        fail(f"no instruction count from callgrind (mode {mode}, {rules} rules)")
    return int(found.group(1))


# --- heap (counting hook) --------------------------------------------------

def heap_counts(heap_program, mode, rules, rounds):
    done = run(NICE + [heap_program, str(mode), str(rules), str(rounds)],
               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return json.loads(done.stderr.strip().splitlines()[-1])


# --- system calls (strace) -------------------------------------------------

def traced_calls(command, scratch):
    """The system calls between the trace marks, as (name, first argument)."""
    log = os.path.join(scratch, "strace.log")
    run(NICE + ["strace", "-qq", "-e", "signal=none", "-o", log] + command,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls = []
    inside = False
    with open(log) as f:
        for line in f:
            if '"measured rounds begin"' in line:
                inside = True
            elif '"measured rounds end"' in line:
                inside = False
            elif inside:
                found = re.match(r"(\w+)\(([^,)]*)", line)
                if found:
                    calls.append((found.group(1), found.group(2)))
    return calls


def diagnostic_writes(rounds_program, mode, rules, rounds, scratch):
    calls = traced_calls([rounds_program, str(mode), str(rules), str(rounds)], scratch)
    return sum(1 for name, first in calls if name == "write" and first == "1") / rounds


# --- measurements ----------------------------------------------------------

def measure_rounds(build, quick, scratch, progress):
    rounds_program = os.path.join(build, "bench", "pmx_rounds")
    heap_program = os.path.join(build, "bench", "pmx_rounds_heap")
    rows = []
    for mode in MODES:
        for rules in (QUICK_RULE_COUNTS if quick else RULE_COUNTS):
            # Counts repeat exactly from run to run; few rounds are enough, and
            # a 10,000-rule round is slow under callgrind.
            n = 1 if rules >= 10000 or quick else 2
            progress(f"mode {mode}, {rules} rules")
            first = callgrind_count(rounds_program, mode, rules, n, scratch)
            second = callgrind_count(rounds_program, mode, rules, 2 * n, scratch)
            heap_rounds = 2 if rules >= 10000 else 20
            heap = heap_counts(heap_program, mode, rules, heap_rounds)
            rows.append({
                "mode": mode, "rules": rules, "n": n,
                "instructions_n": first, "instructions_2n": second,
                "per_round": (second - first) / n,
                "allocations": heap["allocations"] / heap_rounds,
                "allocated_bytes": heap["allocated_bytes"] / heap_rounds,
                "heap_growth": heap["heap_growth"] / heap_rounds,
                "device_bytes": heap["device_bytes"],
                "writes": diagnostic_writes(rounds_program, mode, rules, 1 if rules >= 10000 else 4,
                                            scratch),
            })
            if rules == 100:
                # What the diagnostic lines cost: the same rounds with std::cout
                # switched off, which skips their formatting and their writes.
                quiet_first = callgrind_count(rounds_program, mode, rules, n, scratch, True)
                quiet_second = callgrind_count(rounds_program, mode, rules, 2 * n, scratch, True)
                rows[-1]["quiet_per_round"] = (quiet_second - quiet_first) / n
    # Per rule: on average from no rules, and at the margin from the row before
    # (past 10 rules, the marginal rules of modes 1 and 5 name signals the
    # meter does not have; the average also spreads the six that it has).
    previous = {}
    for r in rows:
        base = previous.get(r["mode"])
        r["per_rule"] = r["per_rule_marginal"] = None
        if base is not None:
            zero = next(x for x in rows if x["mode"] == r["mode"] and x["rules"] == 0)
            r["per_rule"] = (r["per_round"] - zero["per_round"]) / r["rules"]
            r["per_rule_marginal"] = (r["per_round"] - base["per_round"]) / (r["rules"] -
                                                                           base["rules"])
        previous[r["mode"]] = r
    return rows


def measure_masters(build, quick, scratch, progress):
    program = os.path.join(build, "bench", "pmx_master_compare")
    simulator = os.path.join(build, "pmx-meter-sim")
    rounds = 100 if quick else 2000
    progress(f"our master and libmodbus, {rounds} rounds each")
    done = run(NICE + [program, simulator, str(rounds)], stdout=subprocess.PIPE, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    traced_rounds = 20
    for side in ("ours", "libmodbus"):
        calls = traced_calls([program, simulator, str(traced_rounds), side], scratch)
        by_name = {}
        for name, _ in calls:
            by_name[name] = by_name.get(name, 0) + 1
        result[side + "_calls"] = len(calls) / traced_rounds
        result[side + "_calls_by_name"] = {k: v / traced_rounds for k, v in sorted(by_name.items())}
    return result


def paced_round_ms(build, parity, rounds, scratch):
    """Wall time per round of pmx-host on the paced simulator: from the line
    of the first round to the line of the last, over the rounds between."""
    settings = os.path.join(scratch, f"paced-{parity}.json")
    with open(settings, "w") as f:
        json.dump({"appSetting": {"b_mode": 1},
                   "modbusSetting": {"slave_address": 1, "baud_rate": 9600, "parity": parity}}, f)
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    command = [os.path.join(build, "pmx-host"), "run", "--settings", settings,
               "--workdir", examples, "--simulate", "--pace", "--interval", "0",
               "--rounds", str(rounds), "--plugin-output", "-"]
    seen = []
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as host:
        for line in host.stderr:
            if re.search(rb"\bround \d+: ", line):
                seen.append(time.monotonic())
        if host.wait() != 0 or len(seen) != rounds:
            fail(f"pmx-host on the paced simulator ({parity} parity) did not run {rounds} rounds")
    return 1000.0 * (seen[-1] - seen[0]) / (rounds - 1)


def measure_paced(build, quick, scratch, progress):
    rounds = 6 if quick else 31
    results = []
    for parity, label, bits in (("none", "8N1", 10), ("even", "8E1", 11)):
        progress(f"paced simulator, 9600 baud {label}, {rounds} rounds")
        measured = paced_round_ms(build, parity, rounds, scratch)
        floor = floor_ms(9600, bits)
        results.append({"line": "9600 baud " + label, "floor_ms": floor, "round_ms": measured,
                        "ratio": measured / floor, "rounds": rounds - 1})
    return results


# --- the report ------------------------------------------------------------

def thousands(value):
    return f"{value:,.0f}".replace(",", " ")


def kilo(value):
    if value >= 1e6:
        return plain(value / 1e6, 2) + " M"
    if value >= 1e3:
        return plain(value / 1e3) + " k"
    return f"{value:.0f}"


def plain(value, digits=1):
    text = f"{value:.{digits}f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = platform.platform()
    try:
        with open("/etc/debian_version") as f:
            system = "Debian " + f.read().strip() + ", Linux " + platform.release()
    except OSError:
        pass

    def version(command, pattern):
        try:
            text = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True).stdout
        except OSError:
            return "?"
        found = re.search(pattern, text)
        return found.group(1) if found else "?"

    gcc = version(["g++", "-dumpfullversion"], r"(\S+)")
    valgrind = version(["valgrind", "--version"], r"valgrind-(\S+)")
    strace = version(["strace", "-V"], r"version (\S+)")
    libmodbus = version(["pkg-config", "--modversion", "libmodbus"], r"(\S+)")
    return (f"{model}, {os.cpu_count()} cores; {system}; GCC {gcc}, valgrind {valgrind}, "
            f"strace {strace}, libmodbus {libmodbus}")


# Instructions per round at 100 rules that a change must not cross: a round
# costs a few microseconds of CPU against about 216 ms on the wire at 9600
# baud, so these are rails against a slip, not goals.
GUARD_RAILS = ((1, 60e3), (5, 60e3), (3, 400e3))


def guard_rails(rows):
    cell = {(r["mode"], r["rules"]): r for r in rows}
    out = []
    for mode, limit in GUARD_RAILS:
        r = cell.get((mode, 100))
        if r:
            out.append((f"mode {mode}, 100 rules: at most {kilo(limit)} instructions per round",
                        kilo(r["per_round"]), "PASS" if r["per_round"] <= limit else "**FAIL**"))
    return out


def targets(rows, masters, paced):
    cell = {(r["mode"], r["rules"]): r for r in rows}
    out = []

    def add(text, figure, holds):
        out.append((text, figure, "yes" if holds else "**no**"))

    for mode in MODES:
        low, high = cell.get((mode, 100)), cell.get((mode, 10000))
        if not (low and high):
            continue
        text = f"mode {mode}: cost per rule at 10 000 rules at most 1.2 x that at 100"
        if abs(low["per_rule"]) < 1 and abs(high["per_rule"]) < 1:
            add(text, "no cost per rule (the mode walks no rules)", True)
            continue
        average = high["per_rule"] / low["per_rule"]
        margin = high["per_rule_marginal"] / low["per_rule_marginal"]
        add(text, f"average {plain(high['per_rule'])} / {plain(low['per_rule'])} = "
            f"{average:.2f} x; margin {plain(high['per_rule_marginal'])} / "
            f"{plain(low['per_rule_marginal'])} = {margin:.2f} x", max(average, margin) <= 1.2)
    growth = max(r["heap_growth"] for r in rows)
    add("no heap growth across rounds", f"at most {plain(growth)} bytes per round", growth <= 0)
    for mode in (1, 5):
        counts = [r["allocations"] for r in rows if r["mode"] == mode]
        add(f"mode {mode}: allocations per round do not grow with the rules",
            " / ".join(plain(c) for c in counts) + " at " +
            " / ".join(thousands(r["rules"]) for r in rows if r["mode"] == mode) + " rules",
            max(counts) <= min(counts))
    add("our master's CPU per round at most 0.5 x libmodbus's", f"{masters['ratio']:.2f} x",
        masters["ratio"] <= 0.5)
    for p in paced:
        add(f"paced rounds at most 1.02 x the floor, {p['line']}", f"{p['ratio']:.3f} x",
            p["ratio"] <= 1.02)
    return out


def report(rows, masters, paced, command, seconds, quick):
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.strip() or "?"
    lines = []
    add = lines.append
    add("## Rounds, masters and the wire (scripts/bench)")
    add("")
    add(f"Taken by `{command}`" + (" (a quick run: not the full figures)" if quick else "") +
        f" on {datetime.date.today().isoformat()}, commit `{commit}`, in {seconds / 60:.1f} "
        "min.")
    add(f"Machine: {machine()}; load average {os.getloadavg()[0]:.1f} at the end. "
        "Only the CPU and wall times depend on it.")
    add("")
    add("### A meter round by carrier mode and number of rules")
    add("")
    add("One in-process meter (`bench/pmx_rounds`: the host's do-nothing receivers, replies "
        "handed over whole, the plug-in's diagnostic lines on standard output sent to "
        "`/dev/null`) with the rule sets of `bench/rule_set.h`. *Instructions*: callgrind counts "
        "of N rounds and of 2N rounds after three warm-up rounds, and their difference over N. "
        "*Per rule*: on average, (per round − per round at 0 rules) / rules; at the "
        "margin, the change from the row above over the rules added. *Allocations* and *growth*: "
        "the heap-counting hook of `bench/pmx_rounds_heap` over 20 rounds (2 at 10 000 rules); "
        "*device heap*: what the device holds after Init and three rounds, counted from before "
        "it was created (its rule tables, the host tables, under 1 kB of the rig's replies). "
        "*Writes*: `write` calls on standard output per round, all from diagnostic lines "
        "(strace).")
    add("")
    add("| mode | rules | N | instructions, N rounds | 2N rounds | per round "
        "| per rule, average | per rule, margin "
        "| allocations / round | bytes allocated / round | heap growth / round | device heap "
        "| writes / round |")
    add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        per_rule = "—" if r["per_rule"] is None else plain(r["per_rule"])
        margin = "—" if r["per_rule_marginal"] is None else plain(r["per_rule_marginal"])
        add(f"| {r['mode']} | {thousands(r['rules'])} | {r['n']} | {thousands(r['instructions_n'])} "
            f"| {thousands(r['instructions_2n'])} | {thousands(r['per_round'])} | {per_rule} "
            f"| {margin} "
            f"| {plain(r['allocations'])} | {thousands(r['allocated_bytes'])} "
            f"| {plain(r['heap_growth'])} | {thousands(r['device_bytes'])} | {plain(r['writes'])} |")
    add("")
    held = [r for r in rows if r["rules"] == 1000]
    if held:
        add("Heap held by one device after 1 000 rules: " +
            ", ".join(f"mode {r['mode']} {thousands(r['device_bytes'])} bytes" for r in held) +
            ".")
        add("")
    quiet = [r for r in rows if "quiet_per_round" in r]
    if quiet:
        add("What the diagnostic lines cost at 100 rules, in instructions per round: the rounds "
            "above against the same rounds with `std::cout` switched off (its fail bit: no "
            "formatting, no writes). The kernel's side of each `write` is not in these counts.")
        add("")
        add("| mode | with the lines | without | share of the round |")
        add("|---:|---:|---:|---:|")
        for r in quiet:
            share = 1 - r["quiet_per_round"] / r["per_round"]
            add(f"| {r['mode']} | {thousands(r['per_round'])} | {thousands(r['quiet_per_round'])} "
                f"| {100 * share:.0f} % |")
        add("")
    add("### Our master against libmodbus")
    add("")
    add(f"`bench/pmx_master_compare`: the five blocks of a round (registers 7, 366, 4096, 4144, "
        f"4192) read from one `pmx-meter-sim` (not paced) over a pseudo-terminal, by our master "
        f"driven as `pmx-host` drives it and by libmodbus's `modbus_read_registers`, round by "
        f"round in turn, {masters['rounds']} rounds each in one run. CPU time: user and system "
        f"time of the thread per round. System calls: strace, per round.")
    add("")
    add("| master | CPU time / round | system calls / round | of which |")
    add("|---|---:|---:|---|")
    for side, label in (("ours", "ours"), ("libmodbus", "libmodbus")):
        of_which = ", ".join(f"{name} {plain(count)}"
                             for name, count in masters[side + "_calls_by_name"].items())
        add(f"| {label} | {masters[side + '_cpu_us']:.1f} µs | {plain(masters[side + '_calls'])} "
            f"| {of_which} |")
    add(f"| ours / libmodbus | {masters['ratio']:.2f} | "
        f"{masters['ours_calls'] / masters['libmodbus_calls']:.2f} | |")
    add("")
    add("### Rounds on the paced simulator")
    add("")
    add("`pmx-host run --simulate --pace --interval 0` (carrier mode 1, the example rules): "
        "the time from the line of the first round to the line of the last, over the rounds "
        "between, against the wire's floor (173 bytes and ten silent intervals of 3.5 "
        "characters).")
    add("")
    add("| line | floor | round | ratio |")
    add("|---|---:|---:|---:|")
    for p in paced:
        add(f"| {p['line']}, {p['rounds']} rounds | {p['floor_ms']:.2f} ms | "
            f"{p['round_ms']:.2f} ms | {p['ratio']:.3f} |")
    add("")
    add("### Guard rails")
    add("")
    add("| guard rail | figure | result |")
    add("|---|---|---|")
    for text, figure, result in guard_rails(rows):
        add(f"| {text} | {figure} | {result} |")
    add("")
    add("### Other targets")
    add("")
    add("| target | figure | holds |")
    add("|---|---|---|")
    for text, figure, holds in targets(rows, masters, paced):
        add(f"| {text} | {figure} | {holds} |")
    return "\n".join(lines) + "\n"


def write_docs(path, text):
    with open(path) as f:
        old = f.read()
    block = BEGIN + "\n" + text + END + "\n"
    if BEGIN in old and END in old:
        start = old.index(BEGIN)
        end = old.index(END) + len(END)
        if old[end:end + 1] == "\n":
            end += 1
        new = old[:start] + block + old[end:]
    else:
        new = old.rstrip("\n") + "\n\n" + block
    with open(path, "w") as f:
        f.write(new)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--docs")
    parser.add_argument("--command", default="scripts/bench")
    options = parser.parse_args()
    for tool in ("valgrind", "strace"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing: run scripts/install-deps.sh --bench")

    started = time.monotonic()

    def progress(text):
        print(f"[{(time.monotonic() - started) / 60:4.1f} min] {text}", file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory(prefix="pmx-bench-") as scratch:
        rows = measure_rounds(options.build, options.quick, scratch, progress)
        masters = measure_masters(options.build, options.quick, scratch, progress)
        paced = measure_paced(options.build, options.quick, scratch, progress)
    text = report(rows, masters, paced, options.command, time.monotonic() - started,
                  options.quick)
    print(text, end="")
    if options.docs:
        write_docs(options.docs, text)
        progress(f"written into {options.docs}")
    failed = False
    for text, figure, result in guard_rails(rows):
        print(f"guard rail {'FAIL' if 'FAIL' in result else 'PASS'}: {text} ({figure})",
              file=sys.stderr)
        failed = failed or "FAIL" in result
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
