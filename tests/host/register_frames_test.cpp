// Framing of functions 3, 4, 6 and 16: the bytes of each request and how a
// reply is judged from its first bytes on.
#include "register_frames.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rtu_frames.h"

namespace {

using modbus_rtu::RegisterRequest;
using modbus_rtu::ReplyCheck;
using modbus_rtu::ReplyFault;

// The slave is a parameter so that addresses outside the valid range can be tried.
RegisterRequest read(uint8_t function, uint16_t first, uint16_t count, uint8_t slave = 1) {
  RegisterRequest r;
  r.slave = slave;
  r.function = function;
  r.first = first;
  r.count = count;
  return r;
}

// count is not set: the register count on the wire has to come from the number of values.
RegisterRequest write(uint8_t function, uint16_t first, std::vector<uint16_t> values) {
  RegisterRequest r;
  r.function = function;
  r.first = first;
  r.values = std::move(values);
  return r;
}

TEST(RegisterFrames, RequestBytesOnTheWire) {
  struct Case {
    const char* name;
    RegisterRequest request;
    std::vector<uint8_t> wire;
  };
  // Several frames are spelled out with their CRC, low byte first, so they don't depend on the rtu
  // helpers. The write of two registers carries the count 2, then the byte count 4, then each
  // value high byte first. Address 0xFFFF is still valid for a single register.
  const Case cases[] = {
      {"read input registers", read(0x04, 0, 10), {0x01, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x70, 0x0D}},
      {"read holding registers", read(0x03, 7, 4), rtu::read_request(1, 7, 4)},
      {"write one register", write(0x06, 1, {3}), {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
      {"write two registers",
       write(0x10, 1, {0x000A, 0x0102}),
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x92, 0x30}},
      {"write at the last register", write(0x06, 0xFFFF, {0xBEEF}),
       rtu::with_crc({0x01, 0x06, 0xFF, 0xFF, 0xBE, 0xEF})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modbus_rtu::build_register_request(c.request), c.wire) << c.name;
}

TEST(RegisterFrames, RequestsThatCannotGoOutBuildNothing) {
  struct Case {
    const char* name;
    RegisterRequest request;
    // A std::string, so the comparison below is of text and not of two pointers.
    std::string problem;
  };
  // Most cases sit one step outside a limit: slaves 0 and 248 around 1 to 247, 126 registers to
  // read, 124 to write. A read of two at 65535 has a valid count but would need register 65536.
  const Case cases[] = {
      {"slave 0", read(0x03, 0, 1, 0), "the slave address must be 1 to 247"},
      {"slave 248", read(0x03, 0, 1, 248), "the slave address must be 1 to 247"},
      {"read of none", read(0x04, 0, 0), "a read takes 1 to 125 registers"},
      {"read of 126", read(0x03, 0, 126), "a read takes 1 to 125 registers"},
      {"read past the end", read(0x03, 65535, 2), "the registers must lie inside 0 to 65535"},
      {"function 6 with two values", write(0x06, 0, {1, 2}),
       "function 6 writes exactly one register"},
      {"function 16 with 124 values", write(0x10, 0, std::vector<uint16_t>(124, 0)),
       "a write takes 1 to 123 registers"},
      {"function 16 with none", write(0x10, 0, {}), "a write takes 1 to 123 registers"},
      {"function 5", read(0x05, 0, 1), "the function must be 3, 4, 6 or 16"},
  };
  for (const Case& c : cases) {
    const char* problem = modbus_rtu::register_request_problem(c.request);
    // A null pointer means the request is fine; it must stop the test here, before it is compared
    // with a string.
    ASSERT_NE(problem, nullptr) << c.name;
    EXPECT_EQ(problem, c.problem) << c.name;
    EXPECT_TRUE(modbus_rtu::build_register_request(c.request).empty()) << c.name;
  }
}

// frame_length is the number of bytes that settle the verdict, not always a whole frame: 1 for a
// wrong slave, 2 for a wrong function, 3 for a wrong byte count, and 0 while incomplete.
struct ReplyCase {
  const char* name;
  RegisterRequest request;
  std::vector<uint8_t> bytes;
  ReplyCheck::Verdict verdict;
  ReplyFault fault;
  std::size_t frame_length;
  // Stays 0 unless the exception frame passed its CRC.
  uint8_t exception_code;
};

// Flips one bit in the last CRC byte of its own copy, so the caller's frame stays intact. The
// frame must not be empty.
std::vector<uint8_t> broken_crc(std::vector<uint8_t> frame) {
  frame.back() ^= 0x40;
  return frame;
}

// Shared by the two tests below, one judging whole inputs and the other each shorter start of
// them.
std::vector<ReplyCase> reply_cases() {
  using V = ReplyCheck::Verdict;
  using F = ReplyFault;
  const RegisterRequest in2 = read(0x04, 4096, 2);
  const RegisterRequest w6 = write(0x06, 4300, {7});
  const RegisterRequest w16 = write(0x10, 4300, {1, 2, 3});
  const std::vector<uint8_t> input_reply =
      rtu::with_crc({0x01, 0x04, 0x04, 0x00, 0x01, 0xE2, 0x40});
  // A reply to function 6 repeats the request byte for byte, so the request builder supplies it.
  const std::vector<uint8_t> echo6 = modbus_rtu::build_register_request(w6);
  // A reply to function 16 gives just the first register and the count, here 4300 and 3, and is
  // eight bytes long however many values were written.
  const std::vector<uint8_t> echo16 = rtu::with_crc({0x01, 0x10, 0x10, 0xCC, 0x00, 0x03});
  // Exceptions set the top bit of the function, 0x84 for 4 and 0x86 for 6, and take five bytes.
  // With a broken CRC the fault is crc and the code is not passed on. The wrong echoes have a
  // valid CRC, so bad_echo is the fault that remains.
  return {
      {"input registers", in2, input_reply, V::complete, F::none, 9, 0},
      {"input registers, one byte short",
       in2,
       {input_reply.begin(), input_reply.end() - 1},
       V::incomplete,
       F::none,
       0,
       0},
      {"function 3 answer to a function 4 read",
       in2,
       {0x01, 0x03},
       V::error,
       F::bad_function,
       2,
       0},
      {"input byte count for three", in2, {0x01, 0x04, 0x06}, V::error, F::bad_length, 3, 0},
      {"input crc", in2, broken_crc(input_reply), V::error, F::crc, 9, 0},
      {"input exception 2", in2, rtu::with_crc({0x01, 0x84, 0x02}), V::error, F::exception, 5, 2},
      {"write echo", w6, echo6, V::complete, F::none, 8, 0},
      {"write echo of another value", w6, rtu::with_crc({0x01, 0x06, 0x10, 0xCC, 0x00, 0x08}),
       V::error, F::bad_echo, 8, 0},
      {"write echo with a bad crc", w6, broken_crc(echo6), V::error, F::crc, 8, 0},
      {"write from another slave", w6, {0x02, 0x06}, V::error, F::wrong_slave, 1, 0},
      {"write exception 3", w6, rtu::with_crc({0x01, 0x86, 0x03}), V::error, F::exception, 5, 3},
      {"write exception with a bad crc", w6, broken_crc(rtu::with_crc({0x01, 0x86, 0x03})),
       V::error, F::crc, 5, 0},
      {"multiple write echo", w16, echo16, V::complete, F::none, 8, 0},
      {"multiple write echo of another count", w16,
       rtu::with_crc({0x01, 0x10, 0x10, 0xCC, 0x00, 0x02}), V::error, F::bad_echo, 8, 0},
      {"multiple write answered as a read", w16, {0x01, 0x03}, V::error, F::bad_function, 2, 0},
  };
}

TEST(RegisterFrames, ReplyVerdictFaultAndLength) {
  for (const ReplyCase& c : reply_cases()) {
    const ReplyCheck seen =
        modbus_rtu::check_register_reply(c.bytes.data(), c.bytes.size(), c.request);
    EXPECT_EQ(seen.verdict, c.verdict) << c.name;
    EXPECT_EQ(seen.fault, c.fault) << c.name << ": " << modbus_rtu::reply_fault_name(seen.fault);
    EXPECT_EQ(seen.frame_length, c.frame_length) << c.name;
    EXPECT_EQ(seen.exception_code, c.exception_code) << c.name;
  }
}

// The bytes received so far are judged afresh at every arrival: each start of
// a reply shorter than what decides it is incomplete, every longer one gives
// the same verdict.
TEST(RegisterFrames, NoVerdictBeforeTheBytesThatDecideIt) {
  for (const ReplyCase& c : reply_cases()) {
    // Such a case has frame_length 0, so there is no deciding byte to step across.
    if (c.verdict == ReplyCheck::Verdict::incomplete) continue;
    // Starts at no bytes at all. The exception to a read, for example, must be incomplete at
    // lengths 0 to 4 and an exception at 5.
    for (std::size_t length = 0; length <= c.bytes.size(); ++length) {
      const ReplyCheck seen = modbus_rtu::check_register_reply(c.bytes.data(), length, c.request);
      if (length < c.frame_length) {
        EXPECT_EQ(seen.verdict, ReplyCheck::Verdict::incomplete) << c.name << " at " << length;
      } else {
        // Bytes past the deciding one must not change the verdict: the wrong slave is known at
        // length 1 and is still the fault at 2.
        EXPECT_EQ(seen.verdict, c.verdict) << c.name << " at " << length;
        EXPECT_EQ(seen.fault, c.fault) << c.name << " at " << length;
      }
    }
  }
}

// 0xFF00 would read as 0x00FF with the bytes swapped, and 0x8000 shows that the top bit survives
// as an unsigned value.
TEST(RegisterFrames, ReadRepliesDecodeHighByteFirst) {
  const RegisterRequest in3 = read(0x04, 0, 3);
  const std::vector<uint8_t> frame =
      rtu::with_crc({0x01, 0x04, 0x06, 0x00, 0x01, 0xFF, 0x00, 0x80, 0x00});
  // The call gets no length, so it can't notice a short frame; the one passed here is whole.
  EXPECT_EQ(modbus_rtu::reply_registers(frame.data(), in3),
            (std::vector<uint16_t>{0x0001, 0xFF00, 0x8000}));
  // The request decides, not the bytes: the same frame yields no registers for a write.
  EXPECT_TRUE(modbus_rtu::reply_registers(frame.data(), write(0x06, 0, {1})).empty());
}

}  // namespace
