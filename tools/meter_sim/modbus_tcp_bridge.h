// The simulated meter behind a Modbus TCP gateway: a bridge between a Modbus
// TCP client and the RTU server, as such a gateway turns each request into an
// RTU transaction on its serial side. The server and its faults stay RTU.
#pragma once

#include <thread>

#include "line.h"

namespace meter_sim {

class ModbusTcpBridge {
 public:
  // Starts bridging `client`, a connected socket. server_end() is the RTU
  // side for the server to adopt. Fails with std::runtime_error when the
  // system refuses a socket pair.
  explicit ModbusTcpBridge(FileDescriptor client);
  // Waits for the bridge to end: it ends when either side closes.
  ~ModbusTcpBridge();
  ModbusTcpBridge(const ModbusTcpBridge&) = delete;
  ModbusTcpBridge& operator=(const ModbusTcpBridge&) = delete;

  // The RTU end, handed over once.
  FileDescriptor take_server_end() { return std::move(server_end_); }

 private:
  void run();

  FileDescriptor client_;
  FileDescriptor bridge_end_;
  FileDescriptor server_end_;
  std::thread thread_;
};

}  // namespace meter_sim
