// Runs meter rounds for an instruction count under callgrind: a few rounds to
// warm up (first-call work such as loading the time zone), then one round in
// measured_round, which callgrind is told to count alone:
//
//   valgrind --tool=callgrind --toggle-collect='measured_round*' pmx_round_once MODE [RECEIVER]
//
// MODE is 1, 3 or 5; RECEIVER is none, do_nothing (default) or recording.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "meter_rig.h"

[[gnu::noinline]] int measured_round(bench::MeterRig& rig) {
  return rig.round();
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s MODE [none|do_nothing|recording]\n", argv[0]);
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const std::string receiver_text = argc == 3 ? argv[2] : "do_nothing";
  bench::Receiver receiver = bench::Receiver::do_nothing;
  if (receiver_text == "none") {
    receiver = bench::Receiver::none;
  } else if (receiver_text == "recording") {
    receiver = bench::Receiver::recording;
  } else if (receiver_text != "do_nothing") {
    std::fprintf(stderr, "unknown receiver: %s\n", receiver_text.c_str());
    return 2;
  }
  try {
    bench::MeterRig rig(mode, receiver);
    bench::QuietStdout quiet;
    for (int i = 0; i < 3; ++i) rig.round();
    const int handed = measured_round(rig);
    if (handed != 5) {
      std::fprintf(stderr, "round handed over %d replies, expected 5\n", handed);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
