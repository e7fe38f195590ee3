// Modbus RTU framing: CRC-16, request building and response checks. Pure
// functions on byte spans: no I/O, no state.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace modbus_rtu {

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kReadRequestLength = 8;
constexpr std::size_t kExceptionLength = 5;

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF). On the
// wire the low byte goes first.
uint16_t crc16(const uint8_t* bytes, std::size_t length);

// The 8-byte function 3 request: slave, 0x03, first (high, low), count (high,
// low), CRC (low, high).
std::array<uint8_t, kReadRequestLength> build_read_request(uint8_t slave, uint16_t first,
                                                           uint16_t count);

// True when the `length` bytes of `frame` end in the CRC of the bytes before
// it. False for fewer than 3 bytes.
bool crc_matches(const uint8_t* frame, std::size_t length);

// The silence that ends a frame: 3.5 character times of `bits_per_character`
// at `baud_rate`, rounded up to the microsecond, and a fixed 1750 us above
// 19200 baud, where 3.5 characters would ask more of the timers than the line
// needs.
constexpr std::chrono::microseconds frame_silence(int baud_rate, int bits_per_character) {
  if (baud_rate > 19200) return std::chrono::microseconds(1750);
  const long long numerator = 3500000LL * bits_per_character;
  return std::chrono::microseconds((numerator + baud_rate - 1) / baud_rate);
}

// Total length of the function 3 response that carries `count` registers.
constexpr std::size_t read_response_length(uint16_t count) {
  return 5u + 2u * count;
}

enum class Fault {
  none,
  wrong_slave,   // first byte is another slave's address
  bad_function,  // neither function 3 nor its exception form
  bad_length,    // byte count is not twice the registers requested
  crc,           // the frame's CRC does not match its bytes
  exception,     // a well-formed exception response (function 0x83)
};

// Stable lower-case name of a fault: "wrong_slave", "bad_function", ...
const char* fault_name(Fault fault);

// What a standard exception code means: "illegal data address" for 2; an
// empty text for a code the protocol does not define.
const char* exception_meaning(uint8_t code);

struct Inspection {
  enum class Verdict { incomplete, complete, error } verdict = Verdict::incomplete;
  Fault fault = Fault::none;
  // Complete: the length of the response frame at the start of the bytes.
  // Error: the length of the shortest start of the bytes that shows the fault:
  // 1 for a wrong slave, 2 for a bad function, 3 for a bad byte count, the
  // whole frame for a CRC fault or an exception response.
  std::size_t frame_length = 0;
  // The exception code of an exception response.
  uint8_t exception_code = 0;
};

// Inspects the bytes received so far as the response to a function 3 read of
// `count` registers from `slave`. The verdict depends only on the bytes, never
// on how they were split: `incomplete` until enough bytes are there to decide,
// then `complete` for a valid response or `error` with the fault. Faults that
// the first bytes already show (slave, function, byte count) are reported as
// soon as those bytes arrive.
Inspection inspect_read_response(const uint8_t* bytes, std::size_t length, uint8_t slave,
                                 uint16_t count);

// The registers of a complete, valid response: big-endian pairs after the
// three header bytes. Writes `count` values to `out`.
void decode_registers(const uint8_t* frame, uint16_t count, uint16_t* out);

}  // namespace modbus_rtu
