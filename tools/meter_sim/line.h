// The serial line the simulated meter sits on: the master side of a
// pseudo-terminal that the simulator creates, or a real serial device.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace meter_sim {

struct LineSettings {
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O', as libmodbus takes it
  int stop_bits = 1;
};

// Bits one character takes on the wire: a start bit, 8 data bits, the parity
// bit if any and the stop bits.
int bits_per_character(const LineSettings& settings);

struct ModbusFree {
  void operator()(modbus_t* context) const { modbus_free(context); }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusFree>;

// A new RTU context for `slave` that reads and writes the open descriptor `fd`
// without owning it. Fails with std::runtime_error.
ModbusContext rtu_context_on(int fd, const std::string& name, const LineSettings& settings,
                             int slave);

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A serial device that cannot be opened: bad input on the command line.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Line {
 public:
  // A new pseudo-terminal pair in raw mode; clients open path(). Fails with
  // std::system_error.
  static Line open_pty();

  // The serial device at `path`, opened and set up by libmodbus with `settings`.
  // Fails with DeviceError.
  static Line open_device(const std::string& path, const LineSettings& settings);

  // A connected socket that carries the RTU frames as they are (a TCP client
  // of the simulator standing in for an Ethernet-serial gateway). Takes `fd`.
  static Line adopt_connection(FileDescriptor fd, const std::string& name);

  Line(Line&&) = default;
  Line& operator=(Line&&) = delete;
  ~Line();

  // The descriptor requests arrive on and replies go out on; non-blocking.
  int fd() const;

  // The path a client opens: the pseudo-terminal's slave side, or the device.
  const std::string& path() const { return path_; }

  // A pseudo-terminal joins the simulator to one client; a device may be a bus
  // shared with other slaves.
  bool point_to_point() const { return device_ == nullptr; }

  // The slave side of a pseudo-terminal, which the simulator holds open: its
  // settings are those the client set. -1 on any other line.
  int held_slave_fd() const { return slave_held_open_.get(); }

  // A connection ends when its peer closes it; the simulator then serves the
  // next one.
  bool connection() const { return connection_; }

  // When the last reply written here ended. Paced replies keep the silence
  // after a frame once, whoever waits it out: the master before its next
  // request, or the simulator when the request came sooner.
  std::chrono::steady_clock::time_point last_reply_end() const { return last_reply_end_; }
  void reply_ended(std::chrono::steady_clock::time_point when) { last_reply_end_ = when; }

 private:
  Line() = default;

  std::string path_;
  FileDescriptor master_;
  FileDescriptor slave_held_open_;
  ModbusContext device_;  // owns the device's descriptor and its saved settings
  bool connection_ = false;
  std::chrono::steady_clock::time_point last_reply_end_{};
};

}  // namespace meter_sim
