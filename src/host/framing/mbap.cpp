/*
 * Translates frames between serial RTU form and Modbus TCP form. Outgoing frames swap their CRC
 * for a six-byte prefix; for incoming bytes, inspect() must first report a complete frame, whose
 * length to_rtu() then relies on to strip that prefix and compute a new CRC.
 */
#include "mbap.h"

#include "modbus_rtu.h"

namespace mbap {

namespace {

constexpr std::size_t kShortestRtu = 4;  // address, function, CRC
constexpr std::size_t kLongestRtu = 256;
constexpr std::size_t kCrcLength = 2;

uint8_t high(std::size_t value) {
  return static_cast<uint8_t>((value >> 8) & 0xFFu);
}
uint8_t low(std::size_t value) {
  return static_cast<uint8_t>(value & 0xFFu);
}

}  // namespace

std::vector<uint8_t> from_rtu(const uint8_t* rtu, std::size_t length, uint16_t transaction) {
  if (length < kShortestRtu || length > kLongestRtu) return {};
  const std::size_t unit_and_pdu = length - kCrcLength;
  std::vector<uint8_t> frame{high(transaction),  low(transaction), 0, 0,
                             high(unit_and_pdu), low(unit_and_pdu)};
  frame.insert(frame.end(), rtu, rtu + unit_and_pdu);
  return frame;
}

Inspection inspect(const uint8_t* bytes, std::size_t length) {
  Inspection seen;
  if (length < 6) return seen;
  const std::size_t declared = static_cast<std::size_t>(bytes[4]) << 8 | bytes[5];
  // Judged from the prefix alone, so a stream out of step is refused without waiting for a bogus
  // length to arrive.
  if (bytes[2] != 0 || bytes[3] != 0 || declared < 2 || declared > kLongestUnitAndPdu) {
    seen.verdict = Inspection::Verdict::malformed;
    return seen;
  }
  seen.transaction = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  // A declared length of 6 needs 12 bytes in all; until then only the transaction is filled in.
  if (length < 6 + declared) return seen;
  seen.verdict = Inspection::Verdict::complete;
  seen.frame_length = 6 + declared;
  return seen;
}

std::vector<uint8_t> to_rtu(const uint8_t* frame, std::size_t length) {
  std::vector<uint8_t> rtu(frame + 6, frame + length);
  const uint16_t crc = modbus_rtu::crc16(rtu.data(), rtu.size());
  rtu.push_back(low(crc));
  rtu.push_back(high(crc));
  return rtu;
}

}  // namespace mbap
