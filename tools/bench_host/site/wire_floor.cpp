/*
 * Counts the characters and frames of one polling cycle first and turns them into seconds once at
 * the end, pricing every meter with the one line given.
 */
#include "site/wire_floor.h"
#include "driver/meter_blocks.h"

namespace bench_host {

namespace {

// Address, function, first register, count, CRC.
constexpr int kReadRequestCharacters = 8;
// Address, function, byte count, the registers, CRC.
constexpr int reply_characters(int registers) {
  return 5 + 2 * registers;
}

}  // namespace

double character_seconds(const MeterLine& line) {
  // One start and 8 data bits are fixed: no parity and one stop bit make 10 bits, about 1.04 ms at
  // 9600 baud.
  const int bits = 1 + 8 + (line.parity == ParityNone ? 0 : 1) + line.stop_bits;
  return static_cast<double>(bits) / static_cast<double>(line.baud);
}

double frame_silence_seconds(const MeterLine& line) {
  return line.baud > 19200 ? 0.00175 : 3.5 * character_seconds(line);
}

CycleFloor cycle_floor(std::size_t meters, const MeterLine& line, int turnaround_ms) {
  CycleFloor floor;
  for (std::size_t m = 0; m < meters; ++m) {
    for (const meter_map::Block& block : meter_map::kBlocks) {
      const int registers = block.count;
      ++floor.transactions;
      floor.frames += 2;
      floor.characters += kReadRequestCharacters + reply_characters(registers);
    }
  }
  floor.wire_seconds = static_cast<double>(floor.characters) * character_seconds(line) +
                       floor.frames * frame_silence_seconds(line);
  // Divided by 1000.0, not 1000, to keep fractions: 5 transactions at 10 ms give 0.05 s.
  floor.turnaround_seconds = floor.transactions * turnaround_ms / 1000.0;
  return floor;
}

}  // namespace bench_host
