// The pure RTU framing: CRC-16, the read request, and how a response is judged
// from its first bytes on.
#include "modbus_rtu.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rtu_frames.h"

namespace {

struct CrcCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // The CRC as a number. On the wire its low byte goes first, so 0xCDC5 here appears as C5 CD in
  // the request test below.
  uint16_t crc;
};

const std::vector<uint8_t> kCheckString{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(ModbusRtuCrc, KnownVectors) {
  // No bytes at all must give the starting value 0xFFFF, with nothing read through the pointer.
  const CrcCase cases[] = {
      {"empty", {}, 0xFFFF},
      {"catalogue check string", kCheckString, 0x4B37},
      {"read 10 registers at 0 from slave 1", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
      {"read 3 registers at 107 from slave 17", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
      {"exception 2 from slave 1", {0x01, 0x83, 0x02}, 0xF1C0},
      {"single zero byte", {0x00}, 0x40BF},
  };
  for (const CrcCase& c : cases) {
    EXPECT_EQ(modbus_rtu::crc16(c.bytes.data(), c.bytes.size()), c.crc) << c.name;
  }
}

// Every table entry is used by some single byte; longer runs carry the state
// from byte to byte.
TEST(ModbusRtuCrc, AgreesWithTheBitwiseCrcOnEveryByteAndLongFrames) {
  for (int value = 0; value < 256; ++value) {
    const std::vector<uint8_t> one{static_cast<uint8_t>(value)};
    ASSERT_EQ(modbus_rtu::crc16(one.data(), 1), rtu::crc16_bitwise(one)) << "byte " << value;
  }
  // The frame grows by one byte a turn and is checked at each length from 1 to 255, so a mismatch
  // is reported at the shortest prefix that shows it.
  std::vector<uint8_t> frame;
  for (int i = 0; i < 255; ++i) {
    // 37 is odd, so the low byte does not repeat within these 255 steps: 11, 48, 85 and so on,
    // wrapping at 256.
    frame.push_back(static_cast<uint8_t>(i * 37 + 11));
    ASSERT_EQ(modbus_rtu::crc16(frame.data(), frame.size()), rtu::crc16_bitwise(frame))
        << "length " << frame.size();
  }
}

struct RequestCase {
  const char* name;
  uint8_t slave;
  uint16_t first;
  uint16_t count;
  // Slave, function 3, first register and count with the high byte first, then the CRC with the
  // low byte first: eight bytes.
  std::vector<uint8_t> wire;
};

TEST(ModbusRtuRequest, ExactBytesOnTheWire) {
  // The first three frames are spelled out byte by byte. The last two come from the test helper,
  // so they show agreement with it rather than with fixed bytes.
  const RequestCase cases[] = {
      {"meter block 1", 1, 7, 4, {0x01, 0x03, 0x00, 0x07, 0x00, 0x04, 0xF5, 0xC8}},
      {"ten at zero", 1, 0, 10, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
      {"slave 17", 0x11, 0x006B, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
      {"high first address", 247, 0xFFFF, 1, rtu::read_request(247, 0xFFFF, 1)},
      {"meter block 2", 1, 366, 44, rtu::read_request(1, 366, 44)},
  };
  for (const RequestCase& c : cases) {
    // The result is copied into a vector so that its length is compared along with its bytes.
    const auto frame = modbus_rtu::build_read_request(c.slave, c.first, c.count);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()), c.wire) << c.name;
  }
}

struct InspectCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Registers asked for. It fixes the byte count a reply must carry: 2 registers need 4 bytes.
  uint16_t count;
  modbus_rtu::Inspection::Verdict verdict;
  modbus_rtu::Fault fault;
  // How many bytes the verdict covers, and 0 while it is still incomplete. A wrong slave is known
  // after 1 byte, a wrong function after 2 and a wrong byte count after 3.
  std::size_t frame_length;
  // Set only when the exception frame passes its CRC, and 0 in every other case here.
  uint8_t exception_code;
};

// What the master relies on: each verdict with the frame length it reports,
// and no verdict before the bytes that decide it.
TEST(ModbusRtuInspect, VerdictFaultAndFrameLength) {
  using V = modbus_rtu::Inspection::Verdict;
  using F = modbus_rtu::Fault;
  // Nine bytes: slave, function, byte count 4, four bytes of registers and two of CRC. The
  // variants below are cut or altered from this frame.
  std::vector<uint8_t> good = rtu::read_response(1, {0x1234, 0xABCD});
  std::vector<uint8_t> trailing = good;
  // A tenth byte must neither spoil the frame nor be counted in it, so the expected length stays
  // 9.
  trailing.push_back(0x01);
  std::vector<uint8_t> bad_crc = good;
  bad_crc.back() ^= 0x01;
  std::vector<uint8_t> bad_exception_crc = rtu::exception_response(1, 4);
  // Byte 3 is the first CRC byte of the five-byte exception frame. Slave, function and code stay
  // intact, so only the CRC can be at fault, and code 4 must not be reported.
  bad_exception_crc[3] ^= 0x80;
  const std::vector<uint8_t> good_start(good.begin(), good.end() - 1);

  // Function 0x84 is an exception to function 4, not to the read's function 3, so it is judged a
  // bad function after two bytes. Byte count 6 would fit three registers where two were asked for.
  const InspectCase cases[] = {
      {"nothing yet", {}, 2, V::incomplete, F::none, 0, 0},
      {"header only", {0x01, 0x03, 0x04}, 2, V::incomplete, F::none, 0, 0},
      {"one byte short", good_start, 2, V::incomplete, F::none, 0, 0},
      {"good", good, 2, V::complete, F::none, 9, 0},
      {"good with a trailing byte", trailing, 2, V::complete, F::none, 9, 0},
      {"another slave, first byte", {0x02}, 2, V::error, F::wrong_slave, 1, 0},
      {"unknown function", {0x01, 0x04}, 2, V::error, F::bad_function, 2, 0},
      {"other exception", {0x01, 0x84, 0x02}, 2, V::error, F::bad_function, 2, 0},
      {"byte count for three", {0x01, 0x03, 0x06}, 2, V::error, F::bad_length, 3, 0},
      {"crc", bad_crc, 2, V::error, F::crc, 9, 0},
      {"exception incomplete", {0x01, 0x83, 0x02, 0xC0}, 2, V::incomplete, F::none, 0, 0},
      {"exception 2", rtu::exception_response(1, 2), 2, V::error, F::exception, 5, 2},
      {"exception with bad crc", bad_exception_crc, 2, V::error, F::crc, 5, 0},
  };
  for (const InspectCase& c : cases) {
    // The expected slave is 1 in every case, which is why a lone 0x02 is already an error.
    const modbus_rtu::Inspection seen =
        modbus_rtu::inspect_read_response(c.bytes.data(), c.bytes.size(), 1, c.count);
    EXPECT_EQ(seen.verdict, c.verdict) << c.name;
    EXPECT_EQ(seen.fault, c.fault) << c.name << ": " << modbus_rtu::fault_name(seen.fault);
    EXPECT_EQ(seen.frame_length, c.frame_length) << c.name;
    EXPECT_EQ(seen.exception_code, c.exception_code) << c.name;
  }
}

TEST(ModbusRtuInspect, DecodesRegistersHighByteFirst) {
  // Swapped bytes would show in each value: 0x0001 would come out as 0x0100, 0xFF00 as 0x00FF and
  // 0x8000 as 0x0080.
  const std::vector<uint8_t> frame = rtu::read_response(1, {0x0001, 0xFF00, 0x8000});
  uint16_t registers[3] = {};
  // Takes the whole frame, header included, and the number of registers. The array must have room
  // for that many.
  modbus_rtu::decode_registers(frame.data(), 3, registers);
  EXPECT_EQ(registers[0], 0x0001);
  EXPECT_EQ(registers[1], 0xFF00);
  EXPECT_EQ(registers[2], 0x8000);
}

// Compares the text, not the pointers, so renaming a fault breaks this test.
TEST(ModbusRtuInspect, FaultNamesAreTheLinkErrorKinds) {
  EXPECT_STREQ(modbus_rtu::fault_name(modbus_rtu::Fault::wrong_slave), "wrong_slave");
  EXPECT_STREQ(modbus_rtu::fault_name(modbus_rtu::Fault::bad_function), "bad_function");
  EXPECT_STREQ(modbus_rtu::fault_name(modbus_rtu::Fault::bad_length), "bad_length");
  EXPECT_STREQ(modbus_rtu::fault_name(modbus_rtu::Fault::crc), "crc");
  EXPECT_STREQ(modbus_rtu::fault_name(modbus_rtu::Fault::exception), "exception");
}

}  // namespace
