// The master against a real peer: a libmodbus RTU slave on the far side of a
// pseudo-terminal, reached through the port the device opens itself.
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/pty_pair.h"
#include "host/recording_master.h"
#include "line_pump.h"

namespace {

constexpr int kSlaveAddress = 7;
constexpr int kRegisterCount = 500;

uint16_t register_value(int address) {
  return static_cast<uint16_t>(0x1000 + address * 7);
}

// A libmodbus slave answering on the master side of the pty, in a thread of
// its own, until stopped or the line goes away.
class LibmodbusSlave {
 public:
  explicit LibmodbusSlave(int fd) {
    // The device name is never opened: the slave talks on the pty's fd.
    context_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kRegisterCount, 0, 0);
    if (context_ == nullptr || mapping_ == nullptr) return;
    for (int i = 0; i < kRegisterCount; ++i) mapping_->tab_registers[i] = register_value(i);
    modbus_set_slave(context_, kSlaveAddress);
    modbus_set_socket(context_, fd);
    modbus_set_indication_timeout(context_, 0, 200000);
    thread_ = std::thread([this] { serve(); });
  }
  ~LibmodbusSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    if (context_ != nullptr) modbus_free(context_);
  }
  LibmodbusSlave(const LibmodbusSlave&) = delete;
  LibmodbusSlave& operator=(const LibmodbusSlave&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  void serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      const int length = modbus_receive(context_, query);
      if (length > 0) {
        modbus_reply(context_, query, length, mapping_);
      } else if (length < 0 && errno != ETIMEDOUT) {
        break;
      }
    }
  }

  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
    slave_ = std::make_unique<LibmodbusSlave>(pty_.master_fd());
    ASSERT_TRUE(slave_->running());
  }
  void TearDown() override {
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
    ASSERT_FALSE(master_.transaction_pending()) << "no answer from the libmodbus slave";
  }

  std::vector<uint16_t> expected(int first, int count) {
    std::vector<uint16_t> registers;
    for (int i = 0; i < count; ++i) registers.push_back(register_value(first + i));
    return registers;
  }

  PtyPair pty_;
  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  RecordingMaster master_;
  std::unique_ptr<LibmodbusSlave> slave_;
};

TEST_F(MasterOverPty, ReadsTheMeterRoundFromALibmodbusSlave) {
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
  testing::internal::CaptureStdout();
  transact(kRegisterCount - 2, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
  ASSERT_EQ(controller_->link_error_calls.size(), 1u);
  EXPECT_EQ(controller_->link_error_calls[0].kind, LinkFault::exception);
  EXPECT_EQ(controller_->link_error_calls[0].detail,
            "exception 2 (illegal data address) from slave 7 for the read of 4 "
            "registers at 498");
  EXPECT_TRUE(master_.payloads.empty());

  transact(7, 4);
  ASSERT_EQ(master_.payloads.size(), 1u);
  EXPECT_EQ(master_.payloads[0].registers, expected(7, 4));
  EXPECT_EQ(controller_->link_error_calls.size(), 1u);
}

}  // namespace
