// Drives whole meter rounds in-process, carrier mode after carrier mode, with
// the example settings and rule files and a host that records every call, and
// samples the resident memory as it goes. A round that leaks shows as memory
// that keeps growing once the first rounds have warmed everything up.
//
// Usage: pmx_soak ROUNDS [SAMPLES]
// ROUNDS rounds per carrier mode (1, 2, 3, 5); SAMPLES resident-memory samples
// per mode (default 20). Prints one line per mode with the resident memory
// after the warm-up, at its highest and at the end, and exits 1 when it grew
// by more than 1 MiB after the warm-up in any mode.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "meter_rig.h"

namespace {

constexpr long kAllowedGrowthKiB = 1024;

// VmRSS of this process in KiB, or -1.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long parse_count(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) {
    std::fprintf(stderr, "pmx_soak: %s must be a whole number of at least 1, got \"%s\"\n", what,
                 text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: pmx_soak ROUNDS [SAMPLES]\n");
    return 2;
  }
  const long rounds = parse_count(argv[1], "ROUNDS");
  const long samples = argc == 3 ? parse_count(argv[2], "SAMPLES") : 20;
  const long every = rounds / samples > 0 ? rounds / samples : 1;
  // The first tenth of the rounds (at least one) warms up the maps, the
  // allocator's pools and the JSON writer.
  const long warm_up = rounds / 10 > 0 ? rounds / 10 : 1;

  bool grew = false;
  std::printf("%-5s %10s %12s %12s %12s %10s\n", "mode", "rounds", "rss_warm_kib", "rss_peak_kib",
              "rss_end_kib", "growth_kib");
  for (const int mode : {1, 2, 3, 5}) {
    bench::MeterRig rig(mode, bench::Receiver::recording);
    bench::QuietStdout quiet;
    long warm = -1;
    long peak = 0;
    long handed = 0;
    float sum = 0;
    for (long round = 1; round <= rounds; ++round) {
      handed += rig.round();
      sum += rig.meter().Get_Value(0, "Ua");
      if (round == warm_up) warm = resident_kib();
      if (round % every == 0 || round == rounds) {
        const long now = resident_kib();
        if (round >= warm_up && now > peak) peak = now;
      }
    }
    const long end = resident_kib();
    if (warm < 0) warm = end;
    if (peak < end) peak = end;
    if (handed != 5 * rounds || !(sum > 0)) {
      std::fprintf(stderr, "pmx_soak: mode %d: %ld replies handed over in %ld rounds\n", mode,
                   handed, rounds);
      return 1;
    }
    const long growth = end - warm;
    std::printf("%-5d %10ld %12ld %12ld %12ld %10ld\n", mode, rounds, warm, peak, end, growth);
    std::fflush(stdout);
    if (peak - warm > kAllowedGrowthKiB) grew = true;
  }
  if (grew) {
    std::fprintf(stderr, "pmx_soak: resident memory grew by more than %ld KiB after the warm-up\n",
                 kAllowedGrowthKiB);
    return 1;
  }
  return 0;
}
