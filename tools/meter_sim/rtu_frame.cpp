/*
 * Computes and checks the CRC of RTU frames and derives faulty or divided frames from good ones.
 * The CRC sits in the last two bytes, low byte first, and the functions that alter a frame work on
 * a copy, so the caller's frame stays as it was.
 */
#include "rtu_frame.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace meter_sim {

namespace {

constexpr size_t kShortestFrame = 4;  // address, function, CRC low, CRC high

void require_frame(const Frame& frame) {
  if (frame.size() < kShortestFrame) {
    throw std::invalid_argument("RTU frame of " + std::to_string(frame.size()) + " bytes");
  }
}

void store_crc(Frame& frame) {
  // Needs at least two bytes, or the subtraction wraps; from_slave calls require_frame first.
  const size_t body = frame.size() - 2;
  const uint16_t crc = crc16(frame.data(), body);
  frame[body] = static_cast<uint8_t>(crc & 0xFFu);
  frame[body + 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace

uint16_t crc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // The bit about to be shifted out decides whether the polynomial is applied, so it is saved
      // before the shift.
      const bool carry = (crc & 1u) != 0;
      crc = static_cast<uint16_t>(crc >> 1);
      if (carry) crc = static_cast<uint16_t>(crc ^ 0xA001u);
    }
  }
  return crc;
}

bool has_valid_crc(const Frame& frame) {
  if (frame.size() < kShortestFrame) return false;
  const size_t body = frame.size() - 2;
  const uint16_t crc = crc16(frame.data(), body);
  return frame[body] == (crc & 0xFFu) && frame[body + 1] == (crc >> 8);
}

Frame with_corrupt_crc(Frame frame) {
  require_frame(frame);
  // The body stays the same, so a frame that came in with a valid CRC now differs from it in all
  // 16 bits.
  frame[frame.size() - 2] = static_cast<uint8_t>(~frame[frame.size() - 2]);
  frame[frame.size() - 1] = static_cast<uint8_t>(~frame[frame.size() - 1]);
  return frame;
}

Frame from_slave(Frame frame, uint8_t slave) {
  require_frame(frame);
  frame[0] = slave;
  store_crc(frame);
  return frame;
}

Frame collided(const Frame& first, const Frame& second) {
  Frame mixed = first.size() >= second.size() ? first : second;
  // Repeats the test above so that this is the other frame, also when both are equally long.
  const Frame& shorter = first.size() >= second.size() ? second : first;
  for (size_t i = 0; i < shorter.size(); ++i)
    mixed[i] = static_cast<uint8_t>(mixed[i] & shorter[i]);
  // Two equal frames AND to themselves and would still carry a valid CRC.
  if (has_valid_crc(mixed)) mixed = with_corrupt_crc(std::move(mixed));
  return mixed;
}

std::vector<Frame> split_frame(const Frame& frame, size_t pieces) {
  // The inner max keeps the upper bound of clamp at 1 or more for an empty frame.
  const size_t count = std::clamp<size_t>(pieces, 1, std::max<size_t>(frame.size(), 1));
  std::vector<Frame> result;
  size_t begin = 0;
  // Ten bytes in four pieces give lengths 3, 3, 2 and 2.
  for (size_t i = 0; i < count; ++i) {
    // The first (size % count) pieces take one byte more.
    const size_t length = frame.size() / count + (i < frame.size() % count ? 1 : 0);
    result.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(begin),
                        frame.begin() + static_cast<std::ptrdiff_t>(begin + length));
    begin += length;
  }
  return result;
}

std::string hex(const Frame& frame) {
  std::string text;
  char byte[4];
  for (uint8_t value : frame) {
    std::snprintf(byte, sizeof byte, "%02X", value);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

}  // namespace meter_sim
