// A slow, independent judgement of a function 3 reply, for the fuzz targets to
// hold the master's framing against. It walks the reply one prefix at a time
// and stops at the first prefix that decides, with a bitwise CRC of its own
// (tests/support/rtu_frames.h), so it shares no code with modbus_rtu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/rtu_frames.h"

namespace reference {

struct Verdict {
  enum class Kind { incomplete, complete, fault } kind = Kind::incomplete;
  // "wrong_slave", "bad_function", "bad_length", "crc" or "exception" for a fault.
  std::string fault;
  // The prefix that decided; 0 while incomplete.
  std::size_t length = 0;
  uint8_t exception_code = 0;
};

inline bool crc_matches(const uint8_t* frame, std::size_t length) {
  const uint16_t crc = rtu::crc16_bitwise(std::vector<uint8_t>(frame, frame + length - 2));
  return frame[length - 2] == (crc & 0xFFu) && frame[length - 1] == (crc >> 8);
}

// Judges the reply of `slave` to a read of `count` registers from the bytes
// received so far.
inline Verdict inspect(const uint8_t* bytes, std::size_t length, uint8_t slave, uint16_t count) {
  const std::size_t data_length = 5u + 2u * static_cast<std::size_t>(count);
  for (std::size_t seen = 1; seen <= length; ++seen) {
    Verdict v;
    v.length = seen;
    const uint8_t last = bytes[seen - 1];
    const bool exception_reply = seen >= 2 && bytes[1] == 0x83;
    if (seen == 1 && last != slave) {
      v.kind = Verdict::Kind::fault;
      v.fault = "wrong_slave";
    } else if (seen == 2 && last != 0x03 && last != 0x83) {
      v.kind = Verdict::Kind::fault;
      v.fault = "bad_function";
    } else if (seen == 3 && !exception_reply && last != 2u * count) {
      v.kind = Verdict::Kind::fault;
      v.fault = "bad_length";
    } else if (exception_reply && seen == 5) {
      v.kind = Verdict::Kind::fault;
      v.fault = crc_matches(bytes, seen) ? "exception" : "crc";
      v.exception_code = bytes[2];
    } else if (!exception_reply && seen == data_length) {
      if (crc_matches(bytes, seen)) {
        v.kind = Verdict::Kind::complete;
      } else {
        v.kind = Verdict::Kind::fault;
        v.fault = "crc";
      }
    } else {
      continue;
    }
    return v;
  }
  return {};
}

// The registers of a complete reply, high byte first.
inline std::vector<uint16_t> registers_of(const uint8_t* frame, uint16_t count) {
  std::vector<uint16_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 3 + 2 * i;
    out.push_back(static_cast<uint16_t>(frame[at] * 256u + frame[at + 1]));
  }
  return out;
}

}  // namespace reference
