// Whole polling rounds of the meter through the master's process(): five
// requests, five replies, the record completed, published and checked, and
// the rules of the carrier mode walked.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "meter_rig.h"

namespace {

void set_round_counters(benchmark::State& state) {
  state.counters["rounds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: carrier mode, receiver.
void BM_MeterRound(benchmark::State& state) {
  const auto receiver = static_cast<bench::Receiver>(state.range(1));
  bench::MeterRig rig(static_cast<int>(state.range(0)), receiver);
  state.SetLabel(bench::receiver_name(receiver));
  bench::QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(rig.round());
  set_round_counters(state);
}
BENCHMARK(BM_MeterRound)
    ->ArgNames({"mode", "receiver"})
    ->ArgsProduct({{1, 3, 5},
                   {static_cast<long>(bench::Receiver::none),
                    static_cast<long>(bench::Receiver::do_nothing),
                    static_cast<long>(bench::Receiver::recording)}});

// The same round with the plug-in's diagnostic lines written, to /dev/null:
// what the lines cost when the host keeps standard output.
void BM_MeterRoundWithDiagnostics(benchmark::State& state) {
  bench::MeterRig rig(static_cast<int>(state.range(0)), bench::Receiver::do_nothing);
  std::cout.flush();
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) benchmark::DoNotOptimize(rig.round());
  std::cout.flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  set_round_counters(state);
}
BENCHMARK(BM_MeterRoundWithDiagnostics)->ArgName("mode")->Arg(1)->Arg(3)->Arg(5);

}  // namespace
