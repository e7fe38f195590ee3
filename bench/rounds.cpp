// Runs meter rounds with a made-up rule set (rule_set.h) for the figures of
// scripts/bench:
//
//   pmx_rounds MODE RULES ROUNDS [quiet]
//
// Initialises a meter in carrier MODE (1, 2, 3 or 5) with RULES rules and the
// host's do-nothing receivers, runs three rounds to warm up (first-call work
// such as loading the time zone), then ROUNDS rounds in measured_rounds, which
// callgrind is told to count alone (--toggle-collect='measured_rounds*'). The
// measured rounds lie between the trace marks "measured rounds begin" and
// "measured rounds end" (trace_mark.h).
//
// The plug-in's diagnostic lines go to standard output, untouched, or with
// `quiet` nowhere: std::cout is switched off (its fail bit), so that neither
// the lines nor their formatting cost anything. One line of
// JSON on standard error gives the run; built with the heap-counting hook
// (pmx_rounds_heap), it also gives the blocks and bytes the measured rounds
// allocated, how much the heap grew over them, and the heap the device holds
// after its warm-up rounds, counted from before it was created.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "heap_count.h"
#include "meter_rig.h"
#include "trace_mark.h"

[[gnu::noinline]] int measured_rounds(bench::MeterRig& rig, int rounds) {
  int handed = 0;
  for (int i = 0; i < rounds; ++i) handed += rig.round();
  return handed;
}

namespace {

constexpr int kWarmUpRounds = 3;

bool whole_number(const char* text, long low, long high, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mode = 0;
  int rules = 0;
  int rounds = 0;
  const bool quiet = argc == 5 && std::string(argv[4]) == "quiet";
  if ((argc != 4 && !quiet) || !whole_number(argv[1], 1, 5, mode) || mode == 4 ||
      !whole_number(argv[2], 0, 1000000, rules) || !whole_number(argv[3], 1, 1000000, rounds)) {
    std::fprintf(stderr,
                 "usage: %s MODE RULES ROUNDS [quiet]  (MODE 1, 2, 3 or 5; RULES 0..1000000; "
                 "ROUNDS 1..1000000)\n",
                 argv[0]);
    return 2;
  }
  try {
    std::optional<bench::QuietStdout> silence;
    const bench::HeapCounts before_device = bench::heap_counts();
    auto rig = std::make_unique<bench::MeterRig>(mode, rules, bench::Receiver::do_nothing);
    // Only now: the rig switches std::cout off for Init and back on after it.
    if (quiet) silence.emplace();
    for (int i = 0; i < kWarmUpRounds; ++i) rig->round();
    std::cout.flush();

    const bench::HeapCounts before = bench::heap_counts();
    bench::trace_mark("measured rounds begin");
    const int handed = measured_rounds(*rig, rounds);
    bench::trace_mark("measured rounds end");
    const bench::HeapCounts after = bench::heap_counts();

    if (handed != 5 * rounds) {
      std::fprintf(stderr, "the rounds handed over %d replies, expected %d\n", handed, 5 * rounds);
      return 1;
    }
    std::string line = "{\"mode\": " + std::to_string(mode) +
                       ", \"rules\": " + std::to_string(rules) +
                       ", \"rounds\": " + std::to_string(rounds);
    if (bench::heap_counted()) {
      line += ", \"allocations\": " + std::to_string(after.allocations - before.allocations) +
              ", \"allocated_bytes\": " +
              std::to_string(after.allocated_bytes - before.allocated_bytes) +
              ", \"heap_growth\": " + std::to_string(after.live_bytes - before.live_bytes) +
              ", \"device_bytes\": " + std::to_string(before.live_bytes - before_device.live_bytes);
    }
    std::fprintf(stderr, "%s}\n", line.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
