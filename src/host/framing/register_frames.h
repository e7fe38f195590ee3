// Modbus RTU framing of the register functions a commissioning tool needs:
// read holding (3) and input (4) registers, write one register (6) and write
// several (16). Pure functions on byte spans: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus_rtu.h"

namespace modbus_rtu {

constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteRegisters = 123;

// One register request. For reads, `count` registers from `first`; for
// function 6, values[0] to `first`; for function 16, `values` from `first`.
struct RegisterRequest {
  uint8_t slave = 1;
  uint8_t function = kReadHoldingRegisters;
  uint16_t first = 0;
  uint16_t count = 1;
  std::vector<uint16_t> values;

  // The registers the request touches: `count` for reads, the values written
  // otherwise.
  std::size_t register_count() const;
};

// Why a request cannot go out: a null pointer when it can. Checks the
// function, the slave (1..247), the count (1..125 to read, 1..123 to write,
// exactly one value for function 6) and that the range stays inside 0..65535.
const char* register_request_problem(const RegisterRequest& request);

// The request's frame with its CRC. Empty when register_request_problem says
// it cannot go out.
std::vector<uint8_t> build_register_request(const RegisterRequest& request);

// The request in a whole request frame of function 3, 4, 6 or 16 with a good
// CRC. False, `request` untouched, for anything else.
bool parse_register_request(const uint8_t* frame, std::size_t length, RegisterRequest& request);

// The length of the reply that answers `request` in full (not an exception).
std::size_t register_reply_length(const RegisterRequest& request);

enum class ReplyFault {
  none,
  wrong_slave,   // first byte is another slave's address
  bad_function,  // neither the request's function nor its exception form
  bad_length,    // a read reply whose byte count is not twice the registers asked for
  bad_echo,      // a write reply, good CRC, that confirms another address, value or count
  crc,           // the frame's CRC does not match its bytes
  exception,     // a well-formed exception reply
};

// Stable lower-case name: "wrong_slave", "bad_echo", ...
const char* reply_fault_name(ReplyFault fault);

struct ReplyCheck {
  enum class Verdict { incomplete, complete, error } verdict = Verdict::incomplete;
  ReplyFault fault = ReplyFault::none;
  // Complete: the length of the reply at the start of the bytes. Error: the
  // shortest start of the bytes that shows the fault (1 for a wrong slave, 2
  // for a bad function, 3 for a read's bad byte count, the whole frame
  // otherwise).
  std::size_t frame_length = 0;
  uint8_t exception_code = 0;
};

// Judges the bytes received so far as the reply to `request`. As for function
// 3 alone, the verdict depends only on the bytes, never on how they were
// split; header faults are reported as soon as their byte is there. A write
// reply must echo the request: function 6 its address and value, function 16
// its first register and count; a good CRC over other values is bad_echo.
ReplyCheck check_register_reply(const uint8_t* bytes, std::size_t length,
                                const RegisterRequest& request);

// The registers of a complete read reply (functions 3 and 4), in order. Empty
// for a write.
std::vector<uint16_t> reply_registers(const uint8_t* frame, const RegisterRequest& request);

}  // namespace modbus_rtu
