// The least time one polling cycle of a site takes on its wire: what no
// host, however quick, can beat, so that an interval below it cannot be kept.
#pragma once

#include <cstddef>

#include "site/site_file.h"

namespace bench_host {

struct CycleFloor {
  int transactions = 0;           // read requests, each with its reply
  long characters = 0;            // of every request and reply
  int frames = 0;                 // each followed by one frame silence
  double wire_seconds = 0;        // characters and silences at the line's speed
  double turnaround_seconds = 0;  // the allowance per transaction, all together
  double seconds() const { return wire_seconds + turnaround_seconds; }
};

// Seconds one character takes: a start bit, 8 data bits, the parity bit if
// any and the stop bits.
double character_seconds(const MeterLine& line);

// The silence that ends a frame: 3.5 characters, a fixed 1.75 ms above 19200
// baud.
double frame_silence_seconds(const MeterLine& line);

// One cycle of `meters` meters on `line`: each meter's five reads, requests
// and replies, one frame silence after every frame, and `turnaround_ms` per
// transaction for the slave to answer and the host to go on.
CycleFloor cycle_floor(std::size_t meters, const MeterLine& line, int turnaround_ms);

}  // namespace bench_host
