// Host framework: the Modbus RTU master on a serial-port device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/spdevice.h"

// Reads holding registers (function 3) from one slave, one transaction at a time.
// A response is taken only when it answers the request outstanding: right slave,
// right function, a byte count of twice the registers asked for, and a good
// CRC. Anything else ends the transaction through on_error, hands nothing on,
// and the bytes that follow are dropped until the next request.
class SPModbus : public ORNSPDevice {
 public:
  // Which table a response filled. Reading holding registers fills table 1.
  enum tab_type { tab_none = 0, tab_holding_registers = 1, tab_input_registers = 2 };

  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxReadCount = 125;
  static constexpr int kDefaultSlaveAddress = 1;
  static constexpr int kDefaultResponseTimeoutMs = 1000;

  SPModbus();
  ~SPModbus() override;

  // Transport settings, all optional, under "modbusSetting":
  //   "slave_address" 1..247, "response_timeout_ms" 10..60000,
  //   "baud_rate" one of the standard speeds 1200..115200,
  //   "parity" "none" | "even" | "odd", "stop_bits" 1 | 2.
  // Numbers may be given as JSON numbers or as their decimal text. On an invalid
  // value writes one line naming the key and the value, changes nothing and
  // returns false.
  bool InitSetting(const Json::Value& settings) override;

  // Feeds received bytes, in any chunking. Returns the number of responses
  // handed to process_payload.
  int process(unsigned char* bytes, unsigned long length) override;

  // slot 31. One validated response: register_table holds its registers.
  virtual int process_payload(tab_type table, unsigned long length) = 0;
  // slot 32. A transaction failed. Writes "SPModbus get error" and returns 0.
  virtual int on_error();

  // Sends a read-holding-registers request for `count` registers from `first`
  // and starts its response time-out. Refuses (false, nothing sent) a count
  // outside 1..125 or a range outside 0..65535. A request still outstanding is
  // abandoned.
  bool modbus_read_registers(int first, int count);

  // The host loop's clock tick: ends the outstanding transaction as a time-out
  // once `now` is past its deadline. Returns true if it did.
  bool check_response_timeout(Clock::time_point now);
  // The deadline of the outstanding request, if there is one.
  bool response_deadline(Clock::time_point& deadline) const;
  bool transaction_pending() const { return state_ == State::awaiting; }

  int slave_address() const { return slave_address_; }
  std::chrono::milliseconds response_timeout() const { return response_timeout_; }

  // Registers of the last response; index 0 is the first register requested.
  std::array<uint16_t, kMaxReadCount> register_table{};

 private:
  enum class State { idle, awaiting, discarding };
  // Ends the transaction: drops the bytes that follow until the next request,
  // reports the fault to the controller, then calls on_error.
  void fail(const std::string& kind, const std::string& detail);
  // Reports a fault to the controller only; the transaction state is left alone.
  void report_link_error(const std::string& kind, const std::string& detail);

  State state_ = State::idle;
  int slave_address_ = kDefaultSlaveAddress;
  std::chrono::milliseconds response_timeout_{kDefaultResponseTimeoutMs};
  int request_first_ = 0;
  int request_count_ = 0;
  Clock::time_point deadline_{};
  std::vector<uint8_t> rx_;
};
