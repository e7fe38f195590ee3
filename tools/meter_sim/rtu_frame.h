// Byte-level work on Modbus RTU frames that libmodbus does not offer: the
// simulator builds every reply with libmodbus and bends it here for a fault.
// Pure functions on bytes, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace meter_sim {

using Frame = std::vector<uint8_t>;

// CRC-16/MODBUS of `length` bytes: reflected polynomial 0xA001, initial value 0xFFFF.
uint16_t crc16(const uint8_t* bytes, size_t length);

// True when `frame` is at least four bytes long and ends with the CRC of the
// bytes before it, low byte first.
bool has_valid_crc(const Frame& frame);

// `frame` with every bit of its CRC inverted, so the CRC can never match.
// Fails with std::invalid_argument when the frame is shorter than four bytes.
Frame with_corrupt_crc(Frame frame);

// `frame` as if sent by `slave`: the address byte replaced and the CRC recomputed,
// so only the address is wrong. Fails with std::invalid_argument when the frame is
// shorter than four bytes.
Frame from_slave(Frame frame, uint8_t slave);

// What a receiver reads when two slaves send `first` and `second` at once on
// an RS-485 line: byte by byte, a 0 bit driven by either wins; the longer
// frame's tail follows alone. Two senders never line up exactly, so the result
// never carries a valid CRC, even for two equal frames: its CRC bytes are then
// inverted.
Frame collided(const Frame& first, const Frame& second);

// `frame` cut into min(pieces, frame size) consecutive non-empty pieces of
// nearly equal size that join back into the frame. `pieces` 0 counts as 1.
std::vector<Frame> split_frame(const Frame& frame, size_t pieces);

// "01 03 08 ..." for logs.
std::string hex(const Frame& frame);

}  // namespace meter_sim
