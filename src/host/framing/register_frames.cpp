// Modbus RTU framing of functions 3, 4, 6 and 16. Pure functions, no I/O, no
// state.
#include "register_frames.h"

#include <utility>

#include "modbus_rtu.h"

namespace modbus_rtu {
namespace {

constexpr std::size_t kCrcLength = 2;
constexpr std::size_t kReadHeaderLength = 3;  // slave, function, byte count
constexpr std::size_t kWriteReplyLength = 8;  // slave, function, two words, CRC
constexpr long kRegisterSpace = 65536;

bool is_read(uint8_t function) {
  return function == kReadHoldingRegisters || function == kReadInputRegisters;
}

// High byte first: 0x1234 goes out as 0x12, 0x34. The CRC goes the other way round, so it must not
// pass through here.
void put_word(std::vector<uint8_t>& frame, uint16_t word) {
  frame.push_back(static_cast<uint8_t>(word >> 8));
  frame.push_back(static_cast<uint8_t>(word & 0xFFu));
}

uint16_t word_at(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

ReplyCheck error(ReplyFault fault, std::size_t frame_length) {
  ReplyCheck result;
  result.verdict = ReplyCheck::Verdict::error;
  result.fault = fault;
  result.frame_length = frame_length;
  return result;
}

ReplyCheck complete(std::size_t frame_length) {
  ReplyCheck result;
  result.verdict = ReplyCheck::Verdict::complete;
  result.frame_length = frame_length;
  return result;
}

}  // namespace

// Returned as std::size_t, so an oversized `values` reaches the limit checks with its real size
// instead of wrapping to a small count.
std::size_t RegisterRequest::register_count() const {
  return is_read(function) ? count : values.size();
}

const char* register_request_problem(const RegisterRequest& request) {
  if (request.slave < 1 || request.slave > 247) return "the slave address must be 1 to 247";
  const std::size_t count = request.register_count();
  switch (request.function) {
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      if (count < 1 || count > kMaxReadRegisters) return "a read takes 1 to 125 registers";
      break;
    case kWriteSingleRegister:
      // build_register_request reads values[0] on the strength of this check.
      if (count != 1) return "function 6 writes exactly one register";
      break;
    case kWriteMultipleRegisters:
      if (count < 1 || count > kMaxWriteRegisters) return "a write takes 1 to 123 registers";
      break;
    default:
      return "the function must be 3, 4, 6 or 16";
  }
  // The sum is one past the last register: first 65535 with count 1 gives 65536 and passes, count
  // 2 gives 65537 and is refused.
  if (request.first + static_cast<long>(count) > kRegisterSpace)
    return "the registers must lie inside 0 to 65535";
  return nullptr;
}

std::vector<uint8_t> build_register_request(const RegisterRequest& request) {
  if (register_request_problem(request) != nullptr) return {};
  std::vector<uint8_t> frame{request.slave, request.function};
  put_word(frame, request.first);
  if (is_read(request.function)) {
    put_word(frame, request.count);
  } else if (request.function == kWriteSingleRegister) {
    put_word(frame, request.values[0]);
  } else {
    put_word(frame, static_cast<uint16_t>(request.values.size()));
    // Fits a byte because the check at the top caps a write at 123 registers, 246 bytes.
    frame.push_back(static_cast<uint8_t>(2 * request.values.size()));
    for (uint16_t value : request.values) put_word(frame, value);
  }
  const uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFFu));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

bool parse_register_request(const uint8_t* frame, std::size_t length, RegisterRequest& request) {
  // Eight bytes guarantee that the words at offsets 2 and 4 exist before any branch reads them.
  if (length < kWriteReplyLength || !crc_matches(frame, length)) return false;
  RegisterRequest parsed;
  parsed.slave = frame[0];
  parsed.function = frame[1];
  parsed.first = word_at(frame + 2);
  if (is_read(parsed.function) && length == kWriteReplyLength) {
    parsed.count = word_at(frame + 4);
  } else if (parsed.function == kWriteSingleRegister && length == kWriteReplyLength) {
    parsed.values = {word_at(frame + 4)};
  } else if (parsed.function == kWriteMultipleRegisters && length >= 9) {
    const uint16_t count = word_at(frame + 4);
    // Nine bytes surround the values: slave, function, first, count, byte count and CRC. Two
    // registers need a byte count of 4 and a length of 13. This has to hold before the loop, which
    // relies on `count` for its reads.
    if (frame[6] != 2u * count || length != 9u + 2u * count) return false;
    for (std::size_t i = 0; i < count; ++i) parsed.values.push_back(word_at(frame + 7 + 2 * i));
  } else {
    return false;
  }
  // A good CRC does not bound the fields: a read of 0 registers gets this far and is turned down
  // here.
  if (register_request_problem(parsed) != nullptr) return false;
  request = std::move(parsed);
  return true;
}

std::size_t register_reply_length(const RegisterRequest& request) {
  if (is_read(request.function)) return kReadHeaderLength + 2u * request.count + kCrcLength;
  return kWriteReplyLength;
}

const char* reply_fault_name(ReplyFault fault) {
  switch (fault) {
    case ReplyFault::none:
      return "none";
    case ReplyFault::wrong_slave:
      return "wrong_slave";
    case ReplyFault::bad_function:
      return "bad_function";
    case ReplyFault::bad_length:
      return "bad_length";
    case ReplyFault::bad_echo:
      return "bad_echo";
    case ReplyFault::crc:
      return "crc";
    case ReplyFault::exception:
      return "exception";
  }
  return "unknown";
}

// Each byte is read only once `length` covers it, and a default ReplyCheck, whose verdict is
// incomplete, asks for more. Bytes beyond the reply are left out of the judgement.
ReplyCheck check_register_reply(const uint8_t* bytes, std::size_t length,
                                const RegisterRequest& request) {
  if (length < 1) return {};
  if (bytes[0] != request.slave) return error(ReplyFault::wrong_slave, 1);
  if (length < 2) return {};
  const uint8_t function = bytes[1];
  // Has to come before the mismatch test below, which would call an exception reply bad_function.
  if (function == (request.function | kExceptionFlag)) {
    if (length < kExceptionLength) return {};
    if (!crc_matches(bytes, kExceptionLength)) return error(ReplyFault::crc, kExceptionLength);
    ReplyCheck result = error(ReplyFault::exception, kExceptionLength);
    result.exception_code = bytes[2];
    return result;
  }
  if (function != request.function) return error(ReplyFault::bad_function, 2);

  const std::size_t reply_length = register_reply_length(request);
  if (is_read(function)) {
    if (length < kReadHeaderLength) return {};
    // Judged before the wait for the rest: for 2 registers the byte must be 4, and with another
    // value reply_length would not be where this frame ends.
    if (bytes[2] != 2u * request.count) return error(ReplyFault::bad_length, kReadHeaderLength);
    if (length < reply_length) return {};
    if (!crc_matches(bytes, reply_length)) return error(ReplyFault::crc, reply_length);
    return complete(reply_length);
  }

  if (length < reply_length) return {};
  // The CRC goes first, so a word damaged on the line is reported as crc and not as bad_echo.
  if (!crc_matches(bytes, reply_length)) return error(ReplyFault::crc, reply_length);
  // The word after the address is the value for function 6 and the register count for function 16.
  // A function 6 request without values compares as 0 instead of reading a missing element.
  const uint16_t second = function == kWriteSingleRegister
                              ? (request.values.empty() ? uint16_t{0} : request.values[0])
                              : static_cast<uint16_t>(request.values.size());
  if (word_at(bytes + 2) != request.first || word_at(bytes + 4) != second)
    return error(ReplyFault::bad_echo, reply_length);
  return complete(reply_length);
}

// Checks neither length nor CRC: `frame` must hold 3 + 2 * count bytes, which a complete verdict
// for the same request establishes.
std::vector<uint16_t> reply_registers(const uint8_t* frame, const RegisterRequest& request) {
  std::vector<uint16_t> registers;
  if (!is_read(request.function)) return registers;
  for (std::size_t i = 0; i < request.count; ++i)
    registers.push_back(word_at(frame + kReadHeaderLength + 2 * i));
  return registers;
}

}  // namespace modbus_rtu
