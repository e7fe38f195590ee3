// A libmodbus RTU slave answering on a descriptor (the master side of a
// pseudo-terminal) in a thread of its own, until destroyed or the line goes
// away: the reference slave our master and commands are tried against.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

class LibmodbusSlave {
 public:
  // Holding registers 0.. hold `holding`, input registers 0.. hold `input`.
  LibmodbusSlave(int fd, int slave, char parity, const std::vector<uint16_t>& holding,
                 const std::vector<uint16_t>& input = {}) {
    // The device name is never opened: the slave talks on `fd`.
    context_ = modbus_new_rtu("/dev/null", 9600, parity, 8, 1);
    mapping_ =
        modbus_mapping_new(0, 0, static_cast<int>(holding.size()), static_cast<int>(input.size()));
    if (context_ == nullptr || mapping_ == nullptr) return;
    for (std::size_t i = 0; i < holding.size(); ++i) mapping_->tab_registers[i] = holding[i];
    for (std::size_t i = 0; i < input.size(); ++i) mapping_->tab_input_registers[i] = input[i];
    modbus_set_slave(context_, slave);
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
