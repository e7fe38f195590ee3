#include "site/wire_floor.h"

namespace bench_host {

namespace {

// The registers of each of the meter's five reads in a round: 7..10, 366
// (44), 4096, 4144 and 4192 (2 each).
constexpr int kRoundReads[] = {4, 44, 2, 2, 2};
// Address, function, first register, count, CRC.
constexpr int kReadRequestCharacters = 8;
// Address, function, byte count, the registers, CRC.
constexpr int reply_characters(int registers) {
  return 5 + 2 * registers;
}

}  // namespace

double character_seconds(const MeterLine& line) {
  const int bits = 1 + 8 + (line.parity == ParityNone ? 0 : 1) + line.stop_bits;
  return static_cast<double>(bits) / static_cast<double>(line.baud);
}

double frame_silence_seconds(const MeterLine& line) {
  return line.baud > 19200 ? 0.00175 : 3.5 * character_seconds(line);
}

CycleFloor cycle_floor(std::size_t meters, const MeterLine& line, int turnaround_ms) {
  CycleFloor floor;
  for (std::size_t m = 0; m < meters; ++m) {
    for (const int registers : kRoundReads) {
      ++floor.transactions;
      floor.frames += 2;
      floor.characters += kReadRequestCharacters + reply_characters(registers);
    }
  }
  floor.wire_seconds = static_cast<double>(floor.characters) * character_seconds(line) +
                       floor.frames * frame_silence_seconds(line);
  floor.turnaround_seconds = floor.transactions * turnaround_ms / 1000.0;
  return floor;
}

}  // namespace bench_host
