// Modbus RTU frames for tests, built without the master's code: a bitwise
// CRC-16/MODBUS of its own, so a fault in the master's table CRC cannot hide
// behind the same fault here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rtu {

// CRC-16/MODBUS, one bit at a time: reflected polynomial 0xA001, initial 0xFFFF.
inline uint16_t crc16_bitwise(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : bytes) {
    crc = static_cast<uint16_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (crc & 1u) != 0;
      crc = static_cast<uint16_t>(crc >> 1);
      if (carry) crc = static_cast<uint16_t>(crc ^ 0xA001u);
    }
  }
  return crc;
}

// `body` followed by its CRC, low byte first.
inline std::vector<uint8_t> with_crc(std::vector<uint8_t> body) {
  const uint16_t crc = crc16_bitwise(body);
  body.push_back(static_cast<uint8_t>(crc & 0xFFu));
  body.push_back(static_cast<uint8_t>(crc >> 8));
  return body;
}

// Function 3 request: slave, 0x03, first (high, low), count (high, low), CRC.
inline std::vector<uint8_t> read_request(uint8_t slave, uint16_t first, uint16_t count) {
  return with_crc({slave, 0x03, static_cast<uint8_t>(first >> 8),
                   static_cast<uint8_t>(first & 0xFFu), static_cast<uint8_t>(count >> 8),
                   static_cast<uint8_t>(count & 0xFFu)});
}

// Function 3 response carrying `registers`, each high byte first.
inline std::vector<uint8_t> read_response(uint8_t slave, const std::vector<uint16_t>& registers) {
  std::vector<uint8_t> body{slave, 0x03, static_cast<uint8_t>(2u * registers.size())};
  for (uint16_t value : registers) {
    body.push_back(static_cast<uint8_t>(value >> 8));
    body.push_back(static_cast<uint8_t>(value & 0xFFu));
  }
  return with_crc(std::move(body));
}

// Exception response to function 3: slave, 0x83, exception code, CRC.
inline std::vector<uint8_t> exception_response(uint8_t slave, uint8_t code) {
  return with_crc({slave, 0x83, code});
}

}  // namespace rtu
