// Modbus RTU framing: CRC-16, the function 3 request and the checks of its
// response. Pure functions, no I/O, no state.
#include "modbus_rtu.h"

namespace modbus_rtu {
namespace {

// One entry per value of the low byte: the CRC of that byte shifted through
// the reflected polynomial eight times.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned int byte = 0; byte < 256; ++byte) {
    unsigned int crc = byte;
    // Each round shifts one bit out and folds in the polynomial when that bit was 1. Entry 1, for
    // example, goes to 0xA001 after the first round and ends at 0xC0C1 after the eighth.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[byte] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

constexpr std::size_t kHeaderLength = 3;  // slave, function, byte count
constexpr std::size_t kCrcLength = 2;

// The caller must have checked that `frame_length` is at least 2, since the last two bytes are
// read unconditionally.
uint16_t crc_on_wire(const uint8_t* frame, std::size_t frame_length) {
  return static_cast<uint16_t>(frame[frame_length - 2] | (frame[frame_length - 1] << 8));
}

Inspection error(Fault fault, std::size_t frame_length) {
  Inspection result;
  result.verdict = Inspection::Verdict::error;
  result.fault = fault;
  result.frame_length = frame_length;
  return result;
}

}  // namespace

// Each byte is folded into the low half of the running value, which then picks the table entry,
// replacing eight single-bit rounds. With no bytes the result is the initial 0xFFFF.
uint16_t crc16(const uint8_t* bytes, std::size_t length) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFFu]);
  return crc;
}

std::array<uint8_t, kReadRequestLength> build_read_request(uint8_t slave, uint16_t first,
                                                           uint16_t count) {
  std::array<uint8_t, kReadRequestLength> frame{slave,
                                                kReadHoldingRegisters,
                                                static_cast<uint8_t>(first >> 8),
                                                static_cast<uint8_t>(first & 0xFFu),
                                                static_cast<uint8_t>(count >> 8),
                                                static_cast<uint8_t>(count & 0xFFu),
                                                0,
                                                0};
  // The CRC covers the first six bytes only, so the two zeros that hold its place do not affect
  // it.
  const uint16_t crc = crc16(frame.data(), kReadRequestLength - kCrcLength);
  frame[6] = static_cast<uint8_t>(crc & 0xFFu);
  frame[7] = static_cast<uint8_t>(crc >> 8);
  return frame;
}

bool crc_matches(const uint8_t* frame, std::size_t length) {
  // The length test must come first: it keeps the unsigned subtraction from wrapping and the CRC
  // from being read ahead of the buffer.
  return length > kCrcLength && crc16(frame, length - kCrcLength) == crc_on_wire(frame, length);
}

const char* exception_meaning(uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return "";
  }
}

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::none:
      return "none";
    case Fault::wrong_slave:
      return "wrong_slave";
    case Fault::bad_function:
      return "bad_function";
    case Fault::bad_length:
      return "bad_length";
    case Fault::crc:
      return "crc";
    case Fault::exception:
      return "exception";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new fault is left without a name.
  return "unknown";
}

Inspection inspect_read_response(const uint8_t* bytes, std::size_t length, uint8_t slave,
                                 uint16_t count) {
  // Each header byte is judged as soon as it is there, so a stray frame is
  // refused before the rest of it arrives, whatever the chunking.
  if (length < 1) return {};
  // Address, function and byte count are checked in wire order, each only once its byte is there,
  // so the first wrong byte decides the fault.
  if (bytes[0] != slave) return error(Fault::wrong_slave, 1);
  if (length < 2) return {};
  const uint8_t function = bytes[1];
  // An exception reply has its own fixed length and no byte count, so it is settled here, before
  // the normal layout is assumed. Its code is passed on only after the CRC has matched.
  if (function == (kReadHoldingRegisters | kExceptionFlag)) {
    if (length < kExceptionLength) return {};
    if (crc16(bytes, kExceptionLength - kCrcLength) != crc_on_wire(bytes, kExceptionLength))
      return error(Fault::crc, kExceptionLength);
    Inspection result = error(Fault::exception, kExceptionLength);
    result.exception_code = bytes[2];
    return result;
  }
  if (function != kReadHoldingRegisters) return error(Fault::bad_function, 2);
  if (length < kHeaderLength) return {};
  // For two registers the byte count must be 4. The product is compared as an unsigned int, not
  // cut to a byte, so a count above 127 can never match.
  if (bytes[2] != 2u * count) return error(Fault::bad_length, kHeaderLength);
  // The length comes from the requested count, which the byte count has just been found to agree
  // with: two registers make 9 bytes. Bytes after that are left out of the CRC and of the reported
  // length.
  const std::size_t frame_length = read_response_length(count);
  if (length < frame_length) return {};
  if (crc16(bytes, frame_length - kCrcLength) != crc_on_wire(bytes, frame_length))
    return error(Fault::crc, frame_length);
  Inspection result;
  result.verdict = Inspection::Verdict::complete;
  result.frame_length = frame_length;
  return result;
}

// Nothing is checked here: `frame` must hold 3 + 2 * count bytes and `out` must have room for
// `count` values. Register 1 sits at offset 5, and the bytes 0x12 0x34 there become 0x1234.
void decode_registers(const uint8_t* frame, uint16_t count, uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* pair = frame + kHeaderLength + 2 * i;
    out[i] = static_cast<uint16_t>((pair[0] << 8) | pair[1]);
  }
}

}  // namespace modbus_rtu
