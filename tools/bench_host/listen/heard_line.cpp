/*
 * Opens what a listener hears, a serial port, an RTU-over-TCP gateway or a recorded capture, and
 * presents each as a HeardSource whose receive() hands out timed chunks of bytes. open_heard_port
 * picks the live kind; a serial port is inspected and its holders judged before any setting
 * changes, and a port that was set gets its old settings back when its source is destroyed.
 * CaptureWriter stores chunks as checked records, with begin() called once before write() and
 * finish() last. CaptureSource reads that same format back, so the two must change together.
 */
#include "listen/heard_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "input_file.h"
#include "line_speeds.h"
#include "listen/device_holders.h"
#include "modbus_rtu.h"
#include "serial_link.h"
#include "serial_port.h"
#include "session/device_session.h"
#include "shared/bench_error.h"
#include "shared/port_access.h"

namespace bench_host {

namespace {

using std::chrono::microseconds;

// The baud rate of a termios speed, 0 for one this listener does not read.
int baud_of(speed_t speed) {
  // Goes through the standard rates and asks for the termios code of each, so that standard_speed
  // stays the one table of codes.
  for (const int baud : modbus_rtu::kStandardBaudRates) {
    speed_t standard{};
    if (serial_port::standard_speed(baud, standard) && standard == speed) return baud;
  }
  return 0;
}

std::string describe(const HeardSettings& line) {
  return std::to_string(line.baud) + " baud, parity " + serial_port::parity_word(line.parity) +
         ", " + std::to_string(line.stop_bits) + " stop bit" + (line.stop_bits == 1 ? "" : "s");
}

// A descriptor read as it comes, timed on the steady clock from its opening.
class DescriptorSource final : public HeardSource {
 public:
  DescriptorSource(int fd, std::string name, bool socket)
      : fd_(fd), name_(std::move(name)), socket_(socket) {}
  ~DescriptorSource() override {
    // The settings go back before the close, while the descriptor is still usable. restore_ is
    // empty for a gateway and for a shared port, whose settings were not changed.
    if (restore_) ::tcsetattr(fd_, TCSANOW, &*restore_);
    ::close(fd_);
  }
  // Not copyable: a second owner would close the same descriptor again.
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  // The port's settings as they were, put back when the source ends.
  void restore_on_close(const termios& settings) { restore_ = settings; }

  long receive(unsigned char* buffer, std::size_t capacity, microseconds wait,
               microseconds& at) override {
    pollfd polled{fd_, POLLIN, 0};
    // Splits microseconds into whole seconds and nanoseconds: 1,500,000 becomes 1 s and
    // 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000),
                           static_cast<long>(wait.count() % 1000000) * 1000};
    const int ready = ppoll(&polled, 1, &timeout, nullptr);
    // A signal is not a failure; the caller sees an empty wait and can ask again.
    if (ready < 0) return errno == EINTR ? 0 : fail(std::strerror(errno));
    if (ready == 0) return 0;
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got > 0) {
      // Taken after the read, so the time is when the chunk was fetched, not when its first byte
      // arrived. at is left alone when no bytes come.
      at = now();
      return got;
    }
    // ppoll reported the descriptor ready, yet there is nothing to read: the other side is gone.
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
  std::optional<termios> restore_;
  // Set when the source is built, so times start near zero, and changes to the system's clock do
  // not move them.
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

std::unique_ptr<HeardSource> open_gateway(const std::string& port) {
  std::string error;
  if (!gateway_address_valid(port, error)) throw InputError(port + ": " + error);
  const std::string address = port.substr(std::strlen("tcp://"));
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:502"
  // splits into "[::1]" and "502".
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  // getaddrinfo wants the bare address, so "[::1]" becomes "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The family stays unspecified, so both IPv4 and IPv6 addresses are returned and tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found);
  if (looked != 0) throw InputError(port + ": " + gai_strerror(looked));
  std::string why = "no address";
  // Takes the first address that accepts. If none does, the error reports the reason of the last
  // connect that failed.
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      // The list is released on this path as well as after the loop. The descriptor now belongs to
      // the source.
      freeaddrinfo(found);
      return std::make_unique<DescriptorSource>(fd, port, true);
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  throw InputError(port + ": cannot connect: " + why);
}

// A port is looked at before anything about it changes: opened read-only
// (which sets nothing), its holders and its exclusive mark checked, and only
// then, on a port of its own, set.
HeardPort open_serial(const std::string& port, const AskedLine& asked, bool shared_ok) {
  // The speed is checked before the port is touched.
  speed_t speed{};
  // Starts from the default settings, so options that were not given still yield a complete line.
  const HeardSettings wanted = asked_over(asked, {});
  if (!serial_port::standard_speed(wanted.baud, speed))
    throw InputError(port + ": unsupported baud rate " + std::to_string(wanted.baud) + ": use " +
                     modbus_rtu::standard_baud_rates_text());
  struct stat device {};
  if (::stat(port.c_str(), &device) != 0)
    throw InputError(port_open_failure(port, std::strerror(errno)));
  if (!S_ISCHR(device.st_mode)) throw InputError(port + ": not a serial port or pseudo-terminal");
  // Non-blocking, since opening a serial line can otherwise wait for a carrier signal. O_NOCTTY
  // keeps the port from becoming this process's controlling terminal.
  const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the holder search makes system calls that overwrite errno.
    const int error = errno;
    // Busy: another program holds the port with the exclusive mark.
    if (error == EBUSY) {
      const DeviceHolders found = find_device_holders("/proc", device.st_rdev, ::getpid());
      throw InputError(port + " is held exclusively" +
                       (found.holders.empty() ? std::string(" by another program")
                                              : " by " + describe_holders(found.holders)) +
                       " (" + std::strerror(error) + "): " + listen_elsewhere_advice());
    }
    throw InputError(port_open_failure(port, std::strerror(error)));
  }
  // Closed again on every refusal below.
  auto source = std::make_unique<DescriptorSource>(fd, port, false);
  termios current{};
  if (!::isatty(fd) || ::tcgetattr(fd, &current) != 0)
    throw InputError(port + ": not a serial port or pseudo-terminal");
  HeardPort heard;
  // Throws when the port is held and sharing was not asked for. At this point nothing has been
  // set, so the source merely closes the descriptor.
  heard.warnings =
      judge_holders(port, find_device_holders("/proc", device.st_rdev, ::getpid()), shared_ok);
  int exclusive = 0;
  // A privileged process can open a port in spite of the mark, so a successful open does not prove
  // it absent. If the ioctl itself fails, the port is treated as unmarked.
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 && !shared_ok)
    throw InputError(port + " carries the exclusive mark of another program (its master): " +
                     listen_elsewhere_advice());
  // A pseudo-terminal has no wire and keeps no parity bit: the parity is
  // only the line's, for the character time, as run takes it there.
  const bool pseudo_terminal = pseudo_terminal_index(device.st_rdev) >= 0;

  if (shared_ok) {
    // Beside a holder the line is the port's as it stands.
    HeardSettings own;
    own.baud = baud_of(cfgetispeed(&current));
    // PARODD has a meaning only when PARENB is on, so PARENB is looked at first.
    own.parity = (current.c_cflag & PARENB) == 0   ? ParityNone
                 : (current.c_cflag & PARODD) != 0 ? ParityOdd
                                                   : ParityEven;
    own.stop_bits = (current.c_cflag & CSTOPB) != 0 ? 2 : 1;
    if (pseudo_terminal) own.parity = asked.parity.value_or(ParityNone);
    // baud_of gives 0 for a speed outside the standard list. RTU sends 8-bit bytes, so another
    // character size would garble them.
    if (own.baud == 0 || (current.c_cflag & CSIZE) != CS8)
      throw InputError(port +
                       ": the port is set to a speed or character size that Modbus RTU "
                       "does not use, and --shared-ok leaves it as it is");
    // Options left out take the port's own values, so only an explicit option that differs is
    // refused. On a port at 19200, --baud 9600 fails here, while no option at all passes.
    const HeardSettings given = asked_over(asked, own);
    if (given.baud != own.baud || given.parity != own.parity || given.stop_bits != own.stop_bits)
      throw InputError(port + ": the line given (" + describe(given) + ") is not the port's (" +
                       describe(own) +
                       "), and --shared-ok leaves the port as it is: give the port's or leave "
                       "--baud, --parity and --stop-bits out");
    heard.line = own;
    heard.settings_kept = true;
    // Returned without tcsetattr or restore_on_close, so the holder's settings are untouched both
    // now and at the end.
    heard.source = std::move(source);
    return heard;
  }

  termios tio = current;
  SerialSettings settings;
  settings.device = port;
  settings.baud_rate = wanted.baud;
  settings.parity = wanted.parity;
  settings.stop_bits = wanted.stop_bits;
  std::string error;
  if (!serial_port::configure_raw_line(tio, settings, error)) throw InputError(error);
  // A pseudo-terminal would not give these bits back, and the comparison below would then refuse
  // it. heard.line still reports the wanted parity.
  if (pseudo_terminal) tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  // Registered before the change, so that a failure in the steps below also puts the old settings
  // back when source is destroyed.
  source->restore_on_close(current);
  termios actual{};
  if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcgetattr(fd, &actual) != 0)
    throw InputError(port + ": cannot set the line: " + std::strerror(errno));
  // A driver may drop what it cannot do without saying so.
  constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;
  // tcsetattr succeeds if it could make any of the changes, so the settings are read back. Only
  // the framing bits and the input speed matter to a listener.
  if ((actual.c_cflag & kFraming) != (tio.c_cflag & kFraming) ||
      cfgetispeed(&actual) != cfgetispeed(&tio))
    throw InputError(port + ": the port did not take " + describe(wanted));
  heard.line = wanted;
  heard.source = std::move(source);
  return heard;
}

// Lowest byte first, whatever the machine's own order: 300 in two bytes is 2C 01.
void put_le(unsigned char* into, unsigned long long value, int bytes) {
  for (int i = 0; i < bytes; ++i) into[i] = static_cast<unsigned char>(value >> (8 * i));
}

unsigned long long get_le(const unsigned char* from, int bytes) {
  unsigned long long value = 0;
  // Starts at the highest byte, so 2C 01 gives 1, then 1 * 256 + 44 = 300.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | from[i];
  return value;
}

}  // namespace

// base is a copy, so the caller's settings stay as they were. It serves to fill in defaults and to
// compare what was asked with what a port has.
HeardSettings asked_over(const AskedLine& asked, HeardSettings base) {
  if (asked.baud) base.baud = *asked.baud;
  if (asked.parity) base.parity = *asked.parity;
  if (asked.stop_bits) base.stop_bits = *asked.stop_bits;
  return base;
}

HeardPort open_heard_port(const std::string& port, const AskedLine& asked, bool shared_ok) {
  if (is_modbus_tcp_address(port))
    throw InputError(port +
                     ": a Modbus TCP gateway answers only its own client; listen on the serial "
                     "line or an RTU-over-TCP gateway (tcp://HOST:PORT)");
  HeardPort heard;
  if (is_gateway_address(port)) {
    heard.source = open_gateway(port);
    // A TCP connection does not tell the speed of the wire behind it, so the line is what was
    // asked, over the defaults, and is not verified.
    heard.line = asked_over(asked, {});
    return heard;
  }
  return open_serial(port, asked, shared_ok);
}

CaptureWriter::CaptureWriter(const std::string& path, bool replace) : path_(path) {
  // Non-blocking, so that a FIFO without a reader fails here instead of
  // hanging; anything but a regular file is then refused.
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL makes creation and the test for an existing file one step, so created_ is true only for
  // a file made here, the only kind that may be deleted later.
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  created_ = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    if (!replace) throw InputError(path + ": the capture exists; give --force to replace it");
    // Opened without O_TRUNC: the old capture keeps its content until begin(), so a run that fails
    // earlier does not lose it.
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) throw InputError(path + ": cannot write the capture: " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw InputError(path + ": cannot write the capture: not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    // The destructor does not run when the constructor throws, so the new file is removed here.
    if (created_) ::unlink(path.c_str());
    throw InputError(path + ": cannot write the capture: " + std::strerror(errno));
  }
}

CaptureWriter::~CaptureWriter() {
  if (file_ != nullptr) std::fclose(file_);
  // A file created here that never got its header is removed. One that existed before is left in
  // place.
  if (!begun_ && created_) ::unlink(path_.c_str());
}

void CaptureWriter::begin(const HeardSettings& settings) {
  // Here the old content of a replaced capture goes. Nothing has been written yet, so the file
  // position is still 0 and the header lands at the start.
  if (::ftruncate(::fileno(file_), 0) != 0)
    throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
  begun_ = true;
  std::fprintf(file_, "%s %d %d %s %d\n", kCaptureMagic, kCaptureVersion, settings.baud,
               serial_port::parity_word(settings.parity), settings.stop_bits);
  if (std::fflush(file_) != 0)
    throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
}

void CaptureWriter::write(const unsigned char* bytes, std::size_t length, microseconds at) {
  // A long chunk becomes several records with the same time, which the reader accepts because it
  // refuses only earlier ones. A length of 0 writes no record, and the reader would refuse an
  // empty one.
  for (std::size_t offset = 0; offset < length; offset += kCaptureMaxChunk) {
    const std::size_t count = std::min(kCaptureMaxChunk, length - offset);
    // The layout is 'R', 8 bytes of time in microseconds, 2 bytes of count, the data, then 2 bytes
    // of CRC. A chunk of 8 bytes makes a record of 11 + 8 + 2 = 21.
    unsigned char head[11];
    head[0] = 'R';
    put_le(head + 1, static_cast<unsigned long long>(at.count()), 8);
    put_le(head + 9, count, 2);
    std::vector<unsigned char> record(head, head + sizeof head);
    record.insert(record.end(), bytes + offset, bytes + offset + count);
    // Covers the head as well as the data, so a damaged time or count is noticed too.
    const uint16_t crc = modbus_rtu::crc16(record.data(), record.size());
    record.push_back(static_cast<unsigned char>(crc & 0xFFu));
    record.push_back(static_cast<unsigned char>(crc >> 8));
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size())
      throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
  }
  // Flushed on each call, so if the program dies, the chunks written before are already out of its
  // buffer.
  if (std::fflush(file_) != 0)
    throw RuntimeFailure(path_ + ": cannot write the capture: " + std::strerror(errno));
}

void CaptureWriter::finish() {
  if (file_ == nullptr) return;
  // Asked before fclose, after which the stream may no longer be used. fclose can still fail on
  // its own while writing what is left.
  const bool failed = std::ferror(file_) != 0;
  const int closed = std::fclose(file_);
  // Cleared before the throw, so the destructor does not close the stream again and a second
  // finish() does nothing.
  file_ = nullptr;
  if (failed || closed != 0) throw RuntimeFailure(path_ + ": cannot write the capture");
}

CaptureSource::CaptureSource(const std::string& path) : path_(path) {
  tool_input::refuse_unless_regular(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw tool_input::FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
  struct stat status {};
  // Checked again on the open descriptor, since the path may have come to name something else
  // after the first check.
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
  // Stops after 80 characters, so a large file that is not a capture is not read through in search
  // of a line end.
  for (int c; header.size() < 80 && (c = std::fgetc(file_)) != EOF && c != '\n';)
    header.push_back(static_cast<char>(c));
  // The 1 stands for the newline, which was read but not kept.
  offset_ = static_cast<long long>(header.size()) + 1;
  char magic[16] = {};
  char parity[8] = {};
  int version = 0;
  int consumed = 0;
  // The widths 15 and 7 leave room for the NUL in magic[16] and parity[8]. %n does not count among
  // the five results; it tells where parsing stopped, so that extra text after the stop bits is
  // refused.
  if (std::sscanf(header.c_str(), "%15s %d %d %7s %d%n", magic, &version, &settings_.baud, parity,
                  &settings_.stop_bits, &consumed) != 5 ||
      static_cast<std::size_t>(consumed) != header.size() || std::string(magic) != kCaptureMagic)
    corrupt("not a capture (its first line must be \"pmx-capture 1 BAUD PARITY STOP_BITS\")");
  record_start_ = 0;
  if (version != kCaptureVersion)
    corrupt("capture version " + std::to_string(version) + ", this program reads version " +
            std::to_string(kCaptureVersion));
  speed_t speed{};
  if (!serial_port::standard_speed(settings_.baud, speed))
    corrupt("unsupported baud rate " + std::to_string(settings_.baud) +
            " in the header: a capture is at " + modbus_rtu::standard_baud_rates_text());
  if (!serial_port::parse_parity_word(parity, settings_.parity) ||
      (settings_.stop_bits != 1 && settings_.stop_bits != 2))
    corrupt("bad line settings in the header");
}

CaptureSource::~CaptureSource() {
  if (file_ != nullptr) std::fclose(file_);
}

void CaptureSource::corrupt(const std::string& what) const {
  // Gives the offset where the current record starts, not where reading stopped, so the damaged
  // record can be found in the file.
  throw InputError(path_ + ": offset " + std::to_string(record_start_) + ": " + what);
}

bool CaptureSource::read_exact(unsigned char* into, std::size_t length) {
  const std::size_t got = std::fread(into, 1, length, file_);
  // A short read is counted too, which keeps offset_ in step with the stream.
  offset_ += static_cast<long long>(got);
  return got == length;
}

// The wait is ignored: records come as fast as they are asked for, and at carries the recorded
// time.
long CaptureSource::receive(unsigned char* buffer, std::size_t capacity, microseconds,
                            microseconds& at) {
  record_start_ = offset_;
  unsigned char head[11];
  // The first byte is read alone to tell a capture that ends between records, which returns -1,
  // from one that breaks off inside a record, which is an error.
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
  // Checked before the count is used to size the record, and against the caller's buffer, which
  // must have room for the largest record it is to accept.
  if (count == 0 || count > kCaptureMaxChunk || count > capacity)
    corrupt("a record of " + std::to_string(count) + " bytes");
  std::vector<unsigned char> record(head, head + sizeof head);
  record.resize(sizeof head + count + 2);
  if (!read_exact(record.data() + sizeof head, count + 2))
    corrupt("the capture ends inside a record");
  const uint16_t crc = modbus_rtu::crc16(record.data(), sizeof head + count);
  if (record[sizeof head + count] != (crc & 0xFFu) || record[sizeof head + count + 1] != crc >> 8)
    corrupt("the record's check does not match its bytes");
  // A stored value with its top bit set turns negative as a signed number. Equal times pass, as
  // the pieces of a split chunk share one.
  if (time < 0 || microseconds(time) < last_) corrupt("a record earlier than the one before");
  last_ = microseconds(time);
  at = last_;
  // The caller's buffer is filled only after the checks have passed, so a damaged record leaves it
  // unchanged.
  std::copy(record.begin() + sizeof head, record.begin() + static_cast<long>(sizeof head + count),
            buffer);
  return static_cast<long>(count);
}

}  // namespace bench_host
