#include "listen/heard_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "input_file.h"
#include "modbus_rtu.h"
#include "serial_link.h"
#include "session/device_session.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

using std::chrono::microseconds;

speed_t speed_of(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B9600;
  }
}

// A descriptor read as it comes, timed on the steady clock from its opening.
class DescriptorSource final : public HeardSource {
 public:
  DescriptorSource(int fd, std::string name, bool socket)
      : fd_(fd), name_(std::move(name)), socket_(socket) {}
  ~DescriptorSource() override { ::close(fd_); }

  long receive(unsigned char* buffer, std::size_t capacity, microseconds wait,
               microseconds& at) override {
    pollfd polled{fd_, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000),
                           static_cast<long>(wait.count() % 1000000) * 1000};
    const int ready = ppoll(&polled, 1, &timeout, nullptr);
    if (ready < 0) return errno == EINTR ? 0 : fail(std::strerror(errno));
    if (ready == 0) return 0;
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got > 0) {
      at = now();
      return got;
    }
    if (got == 0)
      return fail(socket_ ? "the gateway closed the connection" : "the line was closed");
    if (errno == EAGAIN || errno == EINTR) return 0;
    return fail(std::strerror(errno));
  }

  microseconds now() const override {
    return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - origin_);
  }

 private:
  long fail(const std::string& why) {
    failure_ = name_ + ": " + why;
    return -1;
  }

  int fd_;
  std::string name_;
  bool socket_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

std::unique_ptr<HeardSource> open_gateway(const std::string& port) {
  std::string error;
  if (!gateway_address_valid(port, error)) throw InputError(port + ": " + error);
  const std::string address = port.substr(std::strlen("tcp://"));
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found);
  if (looked != 0) throw InputError(port + ": " + gai_strerror(looked));
  std::string why = "no address";
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      freeaddrinfo(found);
      return std::make_unique<DescriptorSource>(fd, port, true);
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  throw InputError(port + ": cannot connect: " + why);
}

void put_le(unsigned char* into, unsigned long long value, int bytes) {
  for (int i = 0; i < bytes; ++i) into[i] = static_cast<unsigned char>(value >> (8 * i));
}

unsigned long long get_le(const unsigned char* from, int bytes) {
  unsigned long long value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | from[i];
  return value;
}

}  // namespace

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

std::unique_ptr<HeardSource> open_heard_port(const std::string& port,
                                             const HeardSettings& settings) {
  if (is_modbus_tcp_address(port))
    throw InputError(port +
                     ": a Modbus TCP gateway answers only its own client; listen on the serial "
                     "line or an RTU-over-TCP gateway (tcp://HOST:PORT)");
  if (is_gateway_address(port)) return open_gateway(port);
  // Read-only and without TIOCEXCL: the master on this line keeps it.
  const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw InputError(port + ": cannot open the port: " + std::strerror(errno));
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    throw InputError(port + ": not a serial port or pseudo-terminal");
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
  if (settings.parity != ParityNone) tio.c_cflag |= PARENB;
  if (settings.parity == ParityOdd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  cfsetispeed(&tio, speed_of(settings.baud));
  cfsetospeed(&tio, speed_of(settings.baud));
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw InputError(port + ": cannot set the line: " + why);
  }
  return std::make_unique<DescriptorSource>(fd, port, false);
}

CaptureWriter::CaptureWriter(const std::string& path, const HeardSettings& settings) : path_(path) {
  file_ = std::fopen(path.c_str(), "wbe");
  if (file_ == nullptr)
    throw InputError(path + ": cannot write the capture: " + std::strerror(errno));
  std::fprintf(file_, "%s %d %d %s %d\n", kCaptureMagic, kCaptureVersion, settings.baud,
               parity_word(settings.parity), settings.stop_bits);
  std::fflush(file_);
}

CaptureWriter::~CaptureWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void CaptureWriter::write(const unsigned char* bytes, std::size_t length, microseconds at) {
  for (std::size_t offset = 0; offset < length; offset += kCaptureMaxChunk) {
    const std::size_t count = std::min(kCaptureMaxChunk, length - offset);
    unsigned char head[11];
    head[0] = 'R';
    put_le(head + 1, static_cast<unsigned long long>(at.count()), 8);
    put_le(head + 9, count, 2);
    std::vector<unsigned char> record(head, head + sizeof head);
    record.insert(record.end(), bytes + offset, bytes + offset + count);
    const uint16_t crc = modbus_rtu::crc16(record.data(), record.size());
    record.push_back(static_cast<unsigned char>(crc & 0xFFu));
    record.push_back(static_cast<unsigned char>(crc >> 8));
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size())
      throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
  }
  if (std::fflush(file_) != 0)
    throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
}

void CaptureWriter::finish() {
  if (file_ == nullptr) return;
  const bool failed = std::ferror(file_) != 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (failed || closed != 0) throw RuntimeFailure(path_ + ": cannot write the capture");
}

CaptureSource::CaptureSource(const std::string& path) : path_(path) {
  tool_input::refuse_unless_regular(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw tool_input::FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw tool_input::FileRefused(path + ": cannot read: not a regular file");
  }
  file_ = fdopen(fd, "rb");
  if (file_ == nullptr) {
    ::close(fd);
    throw tool_input::FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
  }
  std::string header;
  for (int c; header.size() < 80 && (c = std::fgetc(file_)) != EOF && c != '\n';)
    header.push_back(static_cast<char>(c));
  offset_ = static_cast<long long>(header.size()) + 1;
  char magic[16] = {};
  char parity[8] = {};
  int version = 0;
  int consumed = 0;
  if (std::sscanf(header.c_str(), "%15s %d %d %7s %d%n", magic, &version, &settings_.baud, parity,
                  &settings_.stop_bits, &consumed) != 5 ||
      static_cast<std::size_t>(consumed) != header.size() || std::string(magic) != kCaptureMagic)
    corrupt("not a capture (its first line must be \"pmx-capture 1 BAUD PARITY STOP_BITS\")");
  record_start_ = 0;
  if (version != kCaptureVersion)
    corrupt("capture version " + std::to_string(version) + ", this program reads version " +
            std::to_string(kCaptureVersion));
  if (!parse_parity_word(parity, settings_.parity) ||
      (settings_.stop_bits != 1 && settings_.stop_bits != 2) || settings_.baud < 1200 ||
      settings_.baud > 115200)
    corrupt("bad line settings in the header");
}

CaptureSource::~CaptureSource() {
  if (file_ != nullptr) std::fclose(file_);
}

void CaptureSource::corrupt(const std::string& what) const {
  throw InputError(path_ + ": offset " + std::to_string(record_start_) + ": " + what);
}

bool CaptureSource::read_exact(unsigned char* into, std::size_t length) {
  const std::size_t got = std::fread(into, 1, length, file_);
  offset_ += static_cast<long long>(got);
  return got == length;
}

long CaptureSource::receive(unsigned char* buffer, std::size_t capacity, microseconds,
                            microseconds& at) {
  record_start_ = offset_;
  unsigned char head[11];
  const std::size_t got = std::fread(head, 1, 1, file_);
  offset_ += static_cast<long long>(got);
  if (got == 0) {
    if (std::ferror(file_) != 0) corrupt(std::string("cannot read: ") + std::strerror(errno));
    return -1;
  }
  if (head[0] != 'R') corrupt("not the start of a record");
  if (!read_exact(head + 1, 10)) corrupt("the capture ends inside a record");
  const auto count = static_cast<std::size_t>(get_le(head + 9, 2));
  const auto time = static_cast<long long>(get_le(head + 1, 8));
  if (count == 0 || count > kCaptureMaxChunk || count > capacity)
    corrupt("a record of " + std::to_string(count) + " bytes");
  std::vector<unsigned char> record(head, head + sizeof head);
  record.resize(sizeof head + count + 2);
  if (!read_exact(record.data() + sizeof head, count + 2))
    corrupt("the capture ends inside a record");
  const uint16_t crc = modbus_rtu::crc16(record.data(), sizeof head + count);
  if (record[sizeof head + count] != (crc & 0xFFu) || record[sizeof head + count + 1] != crc >> 8)
    corrupt("the record's check does not match its bytes");
  if (time < 0 || microseconds(time) < last_) corrupt("a record earlier than the one before");
  last_ = microseconds(time);
  at = last_;
  std::copy(record.begin() + sizeof head, record.begin() + static_cast<long>(sizeof head + count),
            buffer);
  return static_cast<long>(count);
}

}  // namespace bench_host
