// The register requests the simulated meter understands beyond reading its
// blocks: function 4 reads like function 3, and a small writable area takes
// functions 6 and 16. Also what libmodbus cannot frame on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "rtu_frame.h"
#include "stop_signals.h"

namespace meter_sim {

inline constexpr uint8_t kReadInputRegisters = 0x04;
inline constexpr uint8_t kWriteSingleRegister = 0x06;
inline constexpr uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr uint16_t kMostRegistersPerWrite = 123;

// Registers a client may write and read back, kept across rounds: 4300..4309,
// all 0 at start. Scenarios do not touch them.
inline constexpr uint16_t kWritableFirst = 4300;
inline constexpr uint16_t kWritableCount = 10;

// True when [first, first + count) lies inside the writable area.
inline constexpr bool in_writable_area(uint32_t first, uint32_t count) {
  return count > 0 && first >= kWritableFirst && first + count <= kWritableFirst + kWritableCount;
}

// The fields of a register request: function, first register, register
// count, and the values of a write. Other functions give their code alone.
struct RegisterRequestFields {
  uint8_t function = 0;
  uint16_t first = 0;
  uint16_t count = 0;
  std::vector<uint16_t> values;
};

// Reads the fields of a whole request frame (address, function, ..., CRC).
// A frame too short for its function gives count 0, which the meter refuses.
RegisterRequestFields request_fields(const uint8_t* frame, int length);

// libmodbus frames a request by its function code; for a code it does not
// know it takes four bytes (address, function, two more) as the whole frame,
// so the rest of a longer request would be read as a new one. True for those
// codes (0x08 diagnostics and 0x2B encapsulated transport among them).
bool framed_short_by_libmodbus(uint8_t function);

// The request whose first four bytes are `head`: they followed by what else
// arrives on `fd` before the line falls silent for `silence` (at most 256
// bytes in all).
Frame rest_of_request(int fd, Frame head, std::chrono::microseconds silence);

}  // namespace meter_sim
