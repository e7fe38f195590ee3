/*
 * Turns the bytes of a request into the fields a meter answers, and completes requests that
 * libmodbus cut off after four bytes. For those, answer_short_framed gathers bytes until the line
 * falls silent and passes the frame on when address and CRC fit; otherwise it drops it.
 */
#include "register_requests.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "meter.h"
#include "server.h"

namespace meter_sim {

namespace {

constexpr size_t kLongestRequest = 256;

// High byte first, as Modbus sends its words; the CRC is the exception, low byte first.
uint16_t word_at(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

RegisterRequestFields request_fields(const uint8_t* frame, int length) {
  RegisterRequestFields fields;
  if (length < 2) return fields;
  fields.function = frame[1];
  switch (fields.function) {
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      // Address, function, two words and the CRC make 8 bytes.
      if (length >= 8) {
        fields.first = word_at(frame + 2);
        fields.count = word_at(frame + 4);
      }
      break;
    case kWriteSingleRegister:
      if (length >= 8) {
        fields.first = word_at(frame + 2);
        fields.count = 1;
        fields.values = {word_at(frame + 4)};
      }
      break;
    case kWriteMultipleRegisters: {
      if (length < 9) break;
      // Two registers need a byte count of 4 and a frame of 13 bytes. The check comes before the
      // loop, which would otherwise read past the frame when the count is too large.
      const uint16_t count = word_at(frame + 4);
      // The byte count must agree with the count and the frame's length.
      if (frame[6] != 2u * count || length != 9 + 2 * count) break;
      fields.first = word_at(frame + 2);
      fields.count = count;
      for (uint16_t i = 0; i < count; ++i) fields.values.push_back(word_at(frame + 7 + 2 * i));
      break;
    }
    default:
      break;
  }
  return fields;
}

bool framed_short_by_libmodbus(uint8_t function) {
  // The functions libmodbus frames by their own layout: 1 to 6, 15, 16, 22, 23.
  return !((function >= 0x01 && function <= 0x06) || function == 0x0F || function == 0x10 ||
           function == 0x16 || function == 0x17);
}

Frame rest_of_request(int fd, Frame head, std::chrono::microseconds silence) {
  // poll takes whole milliseconds, so the silence is rounded up: 1750 microseconds become 2 ms.
  // Rounding down would end the frame too early.
  const int wait_ms =
      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(silence).count());
  uint8_t buffer[kLongestRequest];
  while (head.size() < kLongestRequest) {
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (ready.revents & POLLIN) == 0) break;
    // Asking for no more than the room left keeps the request within kLongestRequest.
    const ssize_t got = ::read(fd, buffer, kLongestRequest - head.size());
    if (got <= 0) break;
    head.insert(head.end(), buffer, buffer + got);
  }
  return head;
}

void Server::answer_short_framed(const uint8_t* head) {
  const Frame request = rest_of_request(line_.fd(), Frame(head, head + 4), frame_silence());
  if (request[0] == options_.slave && has_valid_crc(request)) {
    handle(request.data(), static_cast<int>(request.size()));
  } else if (options_.verbose) {
    std::cerr << "pmx-meter-sim: dropped a bad request " << hex(request) << std::endl;
  }
}

}  // namespace meter_sim
