#include "line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace meter_sim {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

int bits_per_character(const LineSettings& settings) {
  return 1 + 8 + (settings.parity == 'N' ? 0 : 1) + settings.stop_bits;
}

ModbusContext rtu_context_on(int fd, const std::string& name, const LineSettings& settings,
                             int slave) {
  ModbusContext context(
      modbus_new_rtu(name.c_str(), settings.baud, settings.parity, 8, settings.stop_bits));
  if (!context || modbus_set_slave(context.get(), slave) != 0 ||
      modbus_set_socket(context.get(), fd) != 0) {
    throw std::runtime_error(std::string("libmodbus RTU context: ") + modbus_strerror(errno));
  }
  return context;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// libmodbus only opens serial devices by path, and opening the slave side here
// would leave no end for the client. So the simulator creates the pair, hands
// the master descriptor to libmodbus contexts with modbus_set_socket(), and
// clients open the slave path. The simulator also keeps the slave side open
// itself: with no slave descriptor open, reads on the master fail with EIO, and
// the raw mode set here would be lost when a client closes. Clients may then
// come and go, one mbpoll run after another.
Line Line::open_pty() {
  Line line;
  line.master_ = FileDescriptor(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (line.master_.get() < 0) throw_errno("posix_openpt");
  if (grantpt(line.master_.get()) != 0) throw_errno("grantpt");
  if (unlockpt(line.master_.get()) != 0) throw_errno("unlockpt");
  char name[128];
  if (ptsname_r(line.master_.get(), name, sizeof name) != 0) throw_errno("ptsname_r");
  line.path_ = name;

  line.slave_held_open_ = FileDescriptor(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (line.slave_held_open_.get() < 0) throw_errno(name);
  termios raw{};
  if (tcgetattr(line.slave_held_open_.get(), &raw) != 0) throw_errno("tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(line.slave_held_open_.get(), TCSANOW, &raw) != 0) throw_errno("tcsetattr");
  return line;
}

Line Line::open_device(const std::string& path, const LineSettings& settings) {
  Line line;
  line.path_ = path;
  line.device_.reset(
      modbus_new_rtu(path.c_str(), settings.baud, settings.parity, 8, settings.stop_bits));
  if (!line.device_ || modbus_connect(line.device_.get()) != 0) {
    throw DeviceError(path + ": cannot open serial device: " + modbus_strerror(errno));
  }
  return line;
}

Line Line::adopt_connection(FileDescriptor fd, const std::string& name) {
  Line line;
  line.path_ = name;
  line.master_ = std::move(fd);
  line.connection_ = true;
  return line;
}

Line::~Line() {
  if (device_) modbus_close(device_.get());
}

int Line::fd() const {
  return device_ ? modbus_get_socket(device_.get()) : master_.get();
}

}  // namespace meter_sim
