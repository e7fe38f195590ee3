// A serial port on a tty through termios: a serial adapter or a pseudo-terminal.
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "descriptor_link.h"
#include "line_speeds.h"
#include "rs485_mode.h"

namespace serial_port {

bool standard_speed(int baud_rate, speed_t& speed) {
  switch (baud_rate) {
    case 1200:
      speed = B1200;
      return true;
    case 2400:
      speed = B2400;
      return true;
    case 4800:
      speed = B4800;
      return true;
    case 9600:
      speed = B9600;
      return true;
    case 19200:
      speed = B19200;
      return true;
    case 38400:
      speed = B38400;
      return true;
    case 57600:
      speed = B57600;
      return true;
    case 115200:
      speed = B115200;
      return true;
    default:
      return false;
  }
}

void set_parity(termios& tio, EnumParity parity) {
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  if (parity == ParityEven) tio.c_cflag |= PARENB;
  if (parity == ParityOdd) tio.c_cflag |= PARENB | PARODD;
  // A byte with a parity error is then read as 0; the frame's CRC refuses it.
  if (parity != ParityNone) tio.c_iflag |= INPCK;
}

bool configure_raw_line(termios& tio, const SerialSettings& settings, std::string& error) {
  speed_t speed{};
  if (!standard_speed(settings.baud_rate, speed)) {
    error = "unsupported baud rate " + std::to_string(settings.baud_rate) + " for " +
            settings.device + ": use " + modbus_rtu::standard_baud_rates_text();
    return false;
  }
  if (settings.stop_bits != 1 && settings.stop_bits != 2) {
    error = "unsupported stop bits " + std::to_string(settings.stop_bits) + " for " +
            settings.device + ": use 1 or 2";
    return false;
  }

  // Every byte value is data in RTU: no break, CR/LF or XON/XOFF handling on
  // input, no output processing, no echo, no line editing, no signals.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IGNPAR);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  set_parity(tio, settings.parity);
  // Reads return at once with what is there; receive waits with poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  return true;
}

const char* parity_word(EnumParity parity) {
  switch (parity) {
    case ParityEven:
      return "even";
    case ParityOdd:
      return "odd";
    case ParityNone:
      break;
  }
  return "none";
}

bool parse_parity_word(const std::string& word, EnumParity& parity) {
  if (word == "none")
    parity = ParityNone;
  else if (word == "even")
    parity = ParityEven;
  else if (word == "odd")
    parity = ParityOdd;
  else
    return false;
  return true;
}

}  // namespace serial_port

namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

const char* parity_name(EnumParity parity) {
  switch (parity) {
    case ParityOdd:
      return "odd";
    case ParityEven:
      return "even";
    case ParityNone:
      break;
  }
  return "no";
}

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N).
bool is_pseudo_terminal(int fd) {
  constexpr unsigned int kFirstPtySlaveMajor = 136;
  constexpr unsigned int kLastPtySlaveMajor = 143;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned int device_major = major(status.st_rdev);
  return device_major >= kFirstPtySlaveMajor && device_major <= kLastPtySlaveMajor;
}

class TermiosPort final : public DescriptorLink {
 public:
  TermiosPort(SerialSettings settings, std::optional<Rs485Request> rs485,
              Rs485DriverFactory rs485_driver)
      : settings_(std::move(settings)),
        rs485_(std::move(rs485)),
        rs485_driver_(rs485_driver ? std::move(rs485_driver) : rs485_driver_on) {}
  ~TermiosPort() override { close(); }

  bool open(std::string& error) override {
    if (fd_ >= 0) return true;
    mode_refused_ = false;
    if (settings_.device.empty()) {
      error = "no serial port path given";
      return false;
    }
    termios tio{};
    std::string reason;
    // Settings are checked before the device is touched.
    if (!serial_port::configure_raw_line(tio, settings_, reason)) {
      error = reason;
      return false;
    }
    const int fd = ::open(settings_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = system_error("cannot open", settings_.device);
      return false;
    }
    if (!::isatty(fd)) {
      ::close(fd);
      error = settings_.device + " is not a serial port (not a tty)";
      return false;
    }
    pseudo_terminal_ = is_pseudo_terminal(fd);
    if (::tcgetattr(fd, &tio) != 0) {
      error = system_error("cannot configure", settings_.device);
      ::close(fd);
      return false;
    }
    serial_port::configure_raw_line(tio, settings_, reason);
    if (!apply(fd, tio, TCSANOW, error)) {
      ::close(fd);
      return false;
    }
    // The driver-enable line is switched by the kernel only once the port is
    // open; nothing is sent before the mode is known to be in force.
    if (rs485_) {
      rs485_mode_ = Rs485Mode::apply(rs485_driver_(fd), *rs485_, settings_.device, error);
      if (!rs485_mode_) {
        mode_refused_ = true;
        ::close(fd);
        return false;
      }
    }
    // One master per line: a second opener (other than root) is refused.
    ::ioctl(fd, TIOCEXCL);
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
  }

  bool mode_refused() const override { return mode_refused_; }
  std::optional<serial_rs485> rs485_in_force() const override {
    if (!rs485_mode_) return std::nullopt;
    return rs485_mode_->in_force();
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    return send_frame(
        bytes, length,
        [](int fd, const unsigned char* b, std::size_t n) { return ::write(fd, b, n); }, "", "");
  }

  // A closed port keeps the parity for its next open; an open one keeps its
  // old parity when the line refuses the new one.
  bool set_parity(EnumParity parity) override {
    const EnumParity previous = settings_.parity;
    settings_.parity = parity;
    if (fd_ < 0) return true;
    termios tio{};
    std::string error;
    if (::tcgetattr(fd_, &tio) == 0) {
      serial_port::set_parity(tio, parity);
      // Frames already queued still leave with the parity they were written with.
      if (apply(fd_, tio, TCSADRAIN, error)) return true;
    }
    settings_.parity = previous;
    return false;
  }

  void discard_input() override {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  }

  long receive(unsigned char* buffer, std::size_t capacity,
               std::chrono::microseconds wait) override {
    if (fd_ < 0) return -1;
    if (capacity == 0) return 0;
    const int revents = fd_write::wait_readable(fd_, wait);
    if (revents < 0) return lost(std::string("cannot wait for the line: ") + std::strerror(errno));
    if (revents == 0) return 0;
    if ((revents & POLLIN) == 0) return lost("the line hung up");
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    // Readable yet empty: the other end hung up.
    if (revents & (POLLHUP | POLLERR)) return lost("the line hung up");
    if (n == 0 || errno == EAGAIN) return 0;
    return lost(std::string("cannot read the line: ") + std::strerror(errno));
  }

 private:
  // The exclusive mark belongs to the terminal, not to this descriptor: left
  // set, it outlives the close and keeps every other program (root aside)
  // out of the port for as long as anything else holds it open.
  // The RS-485 mode goes back to what the port had, on the same descriptor:
  // a port that no longer takes the ioctl has gone, and its mode with it.
  void before_close(int fd) override {
    rs485_mode_.reset();
    ::ioctl(fd, TIOCNXCL);
  }

  // Sets the line and reads it back: a driver may drop what it cannot do
  // without saying so.
  bool apply(int fd, termios tio, int when, std::string& error) const {
    // A pseudo-terminal has no wire and keeps no parity bit; parity is only
    // meaningful on a real line.
    if (pseudo_terminal_) tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    termios actual{};
    if (::tcsetattr(fd, when, &tio) != 0 || ::tcgetattr(fd, &actual) != 0) {
      error = system_error("cannot configure", settings_.device);
      return false;
    }
    constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;
    if ((actual.c_cflag & kFraming) != (tio.c_cflag & kFraming) ||
        cfgetospeed(&actual) != cfgetospeed(&tio) || cfgetispeed(&actual) != cfgetispeed(&tio)) {
      error = "cannot configure " + settings_.device + ": the port did not take " +
              std::to_string(settings_.baud_rate) + " baud with " + parity_name(settings_.parity) +
              " parity and " + std::to_string(settings_.stop_bits) + " stop bit" +
              (settings_.stop_bits == 1 ? "" : "s");
      return false;
    }
    return true;
  }

  SerialSettings settings_;
  bool pseudo_terminal_ = false;
  std::optional<Rs485Request> rs485_;
  Rs485DriverFactory rs485_driver_;
  std::unique_ptr<Rs485Mode> rs485_mode_;
  bool mode_refused_ = false;
};

}  // namespace

std::unique_ptr<SerialLink> make_serial_port(const SerialSettings& settings,
                                             std::optional<Rs485Request> rs485,
                                             Rs485DriverFactory rs485_driver) {
  return std::make_unique<TermiosPort>(settings, std::move(rs485), std::move(rs485_driver));
}
