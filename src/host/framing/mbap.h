// Modbus TCP framing (the MBAP header) for a gateway that turns each request
// into an RTU transaction on its serial side. Pure functions on byte spans:
// the master keeps speaking RTU, and the link translates each frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbap {

// Transaction (2), protocol (2, always 0), length (2: unit and PDU), unit (1).
constexpr std::size_t kHeaderLength = 7;
// The longest unit-and-PDU a frame carries: the RTU frame's 256 bytes without
// its CRC.
constexpr std::size_t kLongestUnitAndPdu = 254;

// The Modbus TCP frame of one RTU frame (address, PDU, CRC): the address
// becomes the unit, the CRC is left off. Empty for an RTU frame shorter than
// 4 bytes or longer than 256.
std::vector<uint8_t> from_rtu(const uint8_t* rtu, std::size_t length, uint16_t transaction);

struct Inspection {
  enum class Verdict {
    incomplete,  // more bytes are needed to see the frame
    complete,    // `frame_length` bytes make one frame
    malformed,   // not a Modbus TCP frame: the stream is out of step
  } verdict = Verdict::incomplete;
  std::size_t frame_length = 0;
  uint16_t transaction = 0;
};

// Inspects the start of a byte stream from a gateway. A protocol id other than
// 0, or a length below 2 or above kLongestUnitAndPdu, is malformed.
Inspection inspect(const uint8_t* bytes, std::size_t length);

// The RTU frame (unit as the address, PDU, CRC) of one complete Modbus TCP
// frame of `length` bytes, as inspect() found it.
std::vector<uint8_t> to_rtu(const uint8_t* frame, std::size_t length);

}  // namespace mbap
