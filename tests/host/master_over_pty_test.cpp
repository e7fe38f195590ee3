// The master against a real peer: a libmodbus RTU slave on the far side of a
// pseudo-terminal, reached through the port the device opens itself.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host/libmodbus_slave.h"
#include "host/pty_pair.h"
#include "host/recording_master.h"
#include "line_pump.h"

namespace {

constexpr int kSlaveAddress = 7;
// Registers 0 to 499 exist: a read at 499 is the last good one, and a read reaching 500 draws an
// exception.
constexpr int kRegisterCount = 500;

// Values step by 7 from one address to the next, so a misplaced read shows up: address 7 holds
// 0x1031, address 8 holds 0x1038.
uint16_t register_value(int address) {
  return static_cast<uint16_t>(0x1000 + address * 7);
}

class MasterOverPty : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal available";
    Json::Value settings;
    settings["modbusSetting"]["slave_address"] = kSlaveAddress;
    ASSERT_TRUE(master_.Init(controller_, 1, settings));
    master_.port_name = pty_.slave_path();
    ASSERT_TRUE(master_.OpenPort()) << master_.port_error();
    // Only once the port is raw: a cooked pty would echo the replies back.
    std::vector<uint16_t> holding;
    for (int i = 0; i < kRegisterCount; ++i) holding.push_back(register_value(i));
    slave_ = std::make_unique<LibmodbusSlave>(pty_.master_fd(), kSlaveAddress, 'N', holding);
    // False when libmodbus could not create its context or mapping, in which case no thread was
    // started.
    ASSERT_TRUE(slave_->running());
  }
  void TearDown() override {
    // Resetting the slave joins its thread while both ends of the line are still open. GoogleTest
    // also calls TearDown after a failed SetUp, when this pointer may still be empty.
    slave_.reset();
    master_.ClosePort();
  }

  // Runs one transaction through the host's line pump. The limit only guards
  // against a hang.
  void transact(int first, int count) {
    ASSERT_TRUE(master_.modbus_read_registers(first, count));
    LinePump pump(master_, *master_.link());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ASSERT_NE(pump.pump(give_up), LinePump::End::line_failed) << "the line failed";
    // The pump can end without a line failure and without an answer, so the pending transaction is
    // checked separately.
    ASSERT_FALSE(master_.transaction_pending()) << "no answer from the libmodbus slave";
  }

  std::vector<uint16_t> expected(int first, int count) {
    std::vector<uint16_t> registers;
    for (int i = 0; i < count; ++i) registers.push_back(register_value(first + i));
    return registers;
  }

  // Declared before the slave, so it is destroyed after it: the slave's thread works on this
  // pair's descriptor.
  PtyPair pty_;
  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  RecordingMaster master_;
  std::unique_ptr<LibmodbusSlave> slave_;
};

TEST_F(MasterOverPty, ReadsTheMeterRoundFromALibmodbusSlave) {
  // Includes the 125 registers that Modbus allows at most in one read, and the last register on
  // its own.
  const std::pair<int, int> round[] = {{7, 4}, {366, 44}, {0, 125}, {499, 1}, {200, 2}};
  for (const auto& [first, count] : round) {
    transact(first, count);
    ASSERT_FALSE(master_.payloads.empty()) << first << "," << count;
    EXPECT_EQ(master_.payloads.back().registers, expected(first, count)) << first;
  }
  EXPECT_EQ(master_.payloads.size(), 5u);
  EXPECT_TRUE(controller_->link_error_calls.empty());
}

TEST_F(MasterOverPty, ReportsTheSlavesExceptionAndCarriesOn) {
  // Capture has to start before the transaction, since the message is printed while it runs.
  testing::internal::CaptureStdout();
  // Asks for 498 to 501, of which 500 and 501 do not exist. The slave refuses the whole read, so
  // not even the two good registers are delivered.
  transact(kRegisterCount - 2, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
  ASSERT_EQ(controller_->link_error_calls.size(), 1u);
  EXPECT_EQ(controller_->link_error_calls[0].kind, LinkFault::exception);
  EXPECT_EQ(controller_->link_error_calls[0].detail,
            "exception 2 (illegal data address) from slave 7 for the read of 4 "
            "registers at 498");
  EXPECT_TRUE(master_.payloads.empty());

  // The exception must leave the master able to start a new transaction; the error count below
  // stays at 1 from the first read.
  transact(7, 4);
  ASSERT_EQ(master_.payloads.size(), 1u);
  EXPECT_EQ(master_.payloads[0].registers, expected(7, 4));
  EXPECT_EQ(controller_->link_error_calls.size(), 1u);
}

}  // namespace
