#include "bus_framing.h"

#include <algorithm>
#include <cmath>

namespace meter_sim {

namespace {

constexpr size_t kCrcBytes = 2;
constexpr size_t kLongestFrame = 256;

double character_us(const LineSettings& settings) {
  return 1e6 * bits_per_character(settings) / static_cast<double>(settings.baud);
}

}  // namespace

size_t request_length(const uint8_t* frame, size_t have) {
  if (have < 2) return 0;
  const uint8_t function = frame[1];
  // Address and function, then per function a fixed part and maybe a byte count.
  if (function <= 6) return 2 + 4 + kCrcBytes;
  if (function == 15 || function == 16) {
    if (have < 7) return 0;
    return std::min(kLongestFrame, 2 + 5 + size_t{frame[6]} + kCrcBytes);
  }
  // Diagnostics: a sub-function and one data word. Encapsulated transport as
  // a device identification read: MEI type, read code, object id. The meter
  // refuses both, but only a request read whole leaves no bytes behind.
  if (function == 0x08) return 2 + 4 + kCrcBytes;
  if (function == 0x2B) return 2 + 3 + kCrcBytes;
  if (function == 0x17) {
    if (have < 11) return 0;
    return std::min(kLongestFrame, 2 + 9 + size_t{frame[10]} + kCrcBytes);
  }
  return 2 + kCrcBytes;
}

size_t reply_length(const uint8_t* frame, size_t have) {
  if (have < 2) return 0;
  const uint8_t function = frame[1];
  if (function & 0x80) return 2 + 1 + kCrcBytes;
  if (function <= 4 || function == 0x17) {
    if (have < 3) return 0;
    return 2 + 1 + size_t{frame[2]} + kCrcBytes;
  }
  if (function <= 6 || function == 15 || function == 16) return 2 + 4 + kCrcBytes;
  return 2 + kCrcBytes;
}

std::chrono::microseconds frame_silence(const LineSettings& settings) {
  return std::chrono::microseconds(
      std::llround(settings.baud > 19200 ? 1750.0 : std::ceil(3.5 * character_us(settings))));
}

std::chrono::microseconds reply_window(const Frame& request, const LineSettings& settings) {
  size_t reply = kLongestFrame;
  if (request.size() >= 6) {
    const uint8_t function = request[1];
    const size_t count = size_t{request[4]} << 8 | request[5];
    if (function == 3 || function == 4) reply = 5 + 2 * count;
    if (function == 1 || function == 2) reply = 5 + (count + 7) / 8;
    if (function == 5 || function == 6 || function == 15 || function == 16) reply = 8;
  }
  reply = std::min(reply, kLongestFrame);
  return frame_silence(settings) + kSlaveTurnaround +
         std::chrono::microseconds(
             std::llround(static_cast<double>(reply) * character_us(settings)));
}

}  // namespace meter_sim
