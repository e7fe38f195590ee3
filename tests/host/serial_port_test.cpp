// The termios serial port: the line settings it asks for, and real traffic
// through a pseudo-terminal.
#include "serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pty_pair.h"
#include "host/spdevice.h"
#include "serial_link.h"

namespace {

std::vector<uint8_t> every_byte_value() {
  std::vector<uint8_t> bytes;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

// Receives until `count` bytes came; the limit only keeps a broken port from
// hanging the test.
std::vector<uint8_t> receive_all(SerialLink& port, std::size_t count) {
  std::vector<uint8_t> bytes;
  // A hundred waits of 100 ms bound a silent port to about ten seconds. What came so far is
  // returned, and a short result then fails the caller's comparison.
  for (int attempt = 0; attempt < 100 && bytes.size() < count; ++attempt) {
    unsigned char buffer[512];
    const long n = port.receive(buffer, sizeof buffer, std::chrono::milliseconds(100));
    // A negative result is a lost line, which ends the loop at once; 0 is just a wait that ran
    // out, and the loop tries again.
    if (n < 0) break;
    // Bytes beyond `count` in the last read are kept, so surplus input also shows up as a
    // difference.
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// `speed` is the termios constant that must come out for `baud_rate`; the two are given separately
// so that the conversion is checked against the table.
struct LineCase {
  const char* name;
  int baud_rate;
  speed_t speed;
  EnumParity parity;
  int stop_bits;
};

TEST(SerialLineSettings, RawEightBitLineWithTheGivenFraming) {
  const LineCase cases[] = {
      {"9600 8N1", 9600, B9600, ParityNone, 1},      {"1200 8E1", 1200, B1200, ParityEven, 1},
      {"115200 8O1", 115200, B115200, ParityOdd, 1}, {"19200 8N2", 19200, B19200, ParityNone, 2},
      {"2400 8E2", 2400, B2400, ParityEven, 2},      {"38400 8O2", 38400, B38400, ParityOdd, 2},
      {"4800 8N1", 4800, B4800, ParityNone, 1},      {"57600 8N1", 57600, B57600, ParityNone, 1},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a cooked terminal with every flag the line must not keep.
    termios tio{};
    tio.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    // Seven data bits, parity, two stop bits and hardware flow control are all on at the start, so
    // 8N1 comes out right only if the old bits are cleared as well as the new ones set.
    tio.c_cflag = CS7 | CRTSCTS | PARENB | PARODD | CSTOPB | HUPCL;
    std::string error;
    // The device name is just text for messages here: the settings are worked out on a structure
    // in memory and no port is opened.
    ASSERT_TRUE(serial_port::configure_raw_line(
        tio, {"/dev/ttyS0", c.baud_rate, c.parity, c.stop_bits}, error))
        << error;
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    // The character size is a field of several bits, so it is masked out and compared as a whole;
    // testing CS8 for nonzero would accept other sizes.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    // CLOCAL makes the line ignore the modem control lines, so a cable without carrier detect
    // still works; CREAD turns the receiver on.
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    // Parity is checked on both sides: PARENB and PARODD choose the framing, and INPCK has the
    // input checked exactly when there is parity to check.
    EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parity != ParityNone);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parity == ParityOdd);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != ParityNone);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop_bits == 2);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    // With VMIN and VTIME both 0, a read returns at once with whatever is there, so waiting for
    // input has to be done outside the read.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
  }
}

// The order matters: going from odd to even must clear the PARODD that odd left behind, and going
// to none must clear all the parity bits, input checking included.
TEST(SerialLineSettings, ParityCanBeSwitchedForTheNextFrames) {
  termios tio{};
  serial_port::set_parity(tio, ParityOdd);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
  serial_port::set_parity(tio, ParityEven);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB));
  serial_port::set_parity(tio, ParityNone);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), 0u);
  EXPECT_EQ(tio.c_iflag & INPCK, 0u);
}

struct RefusedLine {
  const char* name;
  int baud_rate;
  int stop_bits;
  const char* error;
};

// Rates on either side of the supported range are refused, 300 although termios has a constant for
// it, and the message lists the rates that may be used.
TEST(SerialLineSettings, RefusesRatesAndStopBitsThatAreNotSupported) {
  const RefusedLine cases[] = {
      {"250000 baud", 250000, 1,
       "unsupported baud rate 250000 for /dev/ttyS0: use 1200, 2400, 4800, 9600, 19200, 38400, "
       "57600 or 115200"},
      {"300 baud", 300, 1,
       "unsupported baud rate 300 for /dev/ttyS0: use 1200, 2400, 4800, 9600, 19200, 38400, "
       "57600 or 115200"},
      {"3 stop bits", 9600, 3, "unsupported stop bits 3 for /dev/ttyS0: use 1 or 2"},
      {"0 stop bits", 9600, 0, "unsupported stop bits 0 for /dev/ttyS0: use 1 or 2"},
  };
  for (const RefusedLine& c : cases) {
    termios tio{};
    // A marker: if the flag is still alone in place after the refusal, the local flags were not
    // written before the arguments were checked.
    tio.c_lflag = ECHO;
    std::string error;
    EXPECT_FALSE(serial_port::configure_raw_line(
        tio, {"/dev/ttyS0", c.baud_rate, ParityNone, c.stop_bits}, error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(tio.c_lflag, static_cast<tcflag_t>(ECHO)) << c.name << ": settings were touched";
  }
}

// Each test starts with an open port at 9600 8N1 on a pseudo-terminal of its own, the master end
// playing the device on the line.
class SerialPortOnPty : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal available";
    port_ = make_serial_port({pty_.slave_path(), 9600, ParityNone, 1});
    std::string error;
    ASSERT_TRUE(port_->open(error)) << error;
    ASSERT_TRUE(port_->is_open());
  }

  // Destroyed after the port, since members go in reverse order of declaration.
  PtyPair pty_;
  std::unique_ptr<SerialLink> port_;
};

// Every byte value is data: nothing translated, swallowed, echoed or taken
// as a control character, in either direction.
TEST_F(SerialPortOnPty, CarriesEveryByteValueBothWaysUnchanged) {
  const std::vector<uint8_t> all = every_byte_value();
  ASSERT_TRUE(port_->send(all.data(), all.size()));
  EXPECT_EQ(pty_.read_master(all.size()), all);

  ASSERT_TRUE(pty_.write_master(all));
  EXPECT_EQ(receive_all(*port_, all.size()), all);
  // Checked after the port has taken all 256 bytes, when an echo would be waiting at the master.
  EXPECT_FALSE(pty_.master_readable()) << "the port echoed what it received";
}

TEST_F(SerialPortOnPty, ReceiveReportsNothingAndALostLine) {
  unsigned char buffer[16];
  // A zero timeout polls without waiting. No data gives 0 and a lost line -1, so callers can tell
  // silence from a failure.
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::microseconds::zero()), 0);
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::milliseconds(10)), 0);
  pty_.close_master();
  // The second is an upper limit; the hang-up has to be reported as -1, not as a wait that ran
  // out.
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::milliseconds(1000)), -1);
}

TEST_F(SerialPortOnPty, DiscardInputDropsWhatWasNotRead) {
  ASSERT_TRUE(pty_.write_master({0x01, 0x03, 0x08}));
  unsigned char buffer[16];
  // Reading one byte with a generous wait makes sure the input has arrived before it is discarded;
  // 0x03 and 0x08 are what is left to drop.
  ASSERT_EQ(port_->receive(buffer, 1, std::chrono::seconds(5)), 1);
  EXPECT_EQ(buffer[0], 0x01);
  port_->discard_input();
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::microseconds::zero()), 0);
  // Input that arrives after the discard must still come through, and without the old bytes in
  // front of it.
  ASSERT_TRUE(pty_.write_master({0x07}));
  EXPECT_EQ(receive_all(*port_, 1), std::vector<uint8_t>{0x07});
}

TEST_F(SerialPortOnPty, ClosedPortRefusesTraffic) {
  // Succeeds on the open port, so the refusals further down come from the close.
  EXPECT_TRUE(port_->set_parity(ParityEven));
  port_->close();
  EXPECT_FALSE(port_->is_open());
  const unsigned char frame[2] = {0x01, 0x03};
  EXPECT_FALSE(port_->send(frame, sizeof frame));
  unsigned char buffer[4];
  // A closed port gives -1 and not 0, or a caller would go on waiting for data that cannot come.
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::microseconds::zero()), -1);
  std::string error;
  // Closing is not final: the same object can be opened again.
  EXPECT_TRUE(port_->open(error)) << error;
}

// The port is used exclusively while open and handed back when closed:
// another program may open it afterwards, though the terminal lives on.
TEST_F(SerialPortOnPty, ExclusiveUseEndsWithTheClose) {
  // This second descriptor keeps the terminal alive across the port's close, so the exclusive flag
  // must be given up by the port and does not vanish with the last close. O_NOCTTY stops the
  // terminal from becoming the controlling one of the test.
  const int probe = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // Starts as neither 0 nor 1, so an answer that was never written cannot pass.
  int exclusive = -1;
  if (::ioctl(probe, TIOCGEXCL, &exclusive) != 0) {
    ::close(probe);
    GTEST_SKIP() << "this system cannot tell whether a terminal is held exclusively";
  }
  EXPECT_EQ(exclusive, 1) << "an open port is not held exclusively";
  port_->close();
  ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the port stays exclusive after it was closed";
  ::close(probe);
}

// A pseudo-terminal keeps no parity bit; a meter set up for even or odd
// parity must still be reachable through one (the simulator, the bench).
TEST(SerialPortOpen, PseudoTerminalTakesAnyFraming) {
  const SerialSettings framings[] = {{"", 19200, ParityEven, 1}, {"", 9600, ParityOdd, 2}};
  // Taken by value because the device path is filled in for the terminal of this round.
  for (SerialSettings settings : framings) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    settings.device = pty.slave_path();
    auto port = make_serial_port(settings);
    std::string error;
    ASSERT_TRUE(port->open(error)) << error;
    EXPECT_TRUE(port->set_parity(ParityNone));
    EXPECT_TRUE(port->set_parity(ParityOdd));
    // Sent after two changes of parity, with odd left in force; the bytes must arrive unchanged
    // whatever the framing asked for.
    const std::vector<uint8_t> frame{0x01, 0x03, 0x00, 0x07, 0x00, 0x04, 0xF5, 0xC8};
    ASSERT_TRUE(port->send(frame.data(), frame.size()));
    EXPECT_EQ(pty.read_master(frame.size()), frame);
  }
}

TEST(SerialPortOpen, RefusesWhatIsNotASerialPort) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char file_path[] = "/tmp/pmx_serial_port_test_XXXXXX";
  const int fd = ::mkstemp(file_path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A real terminal for the last case, so that the rate is the one thing wrong with it.
  PtyPair pty;
  ASSERT_TRUE(pty.ok());

  // Only the path and the rate differ between the cases; the settings are
  // built in the loop (an array of aggregates holding SerialSettings trips
  // GCC 12's -Wmaybe-uninitialized at -O3).
  struct Case {
    const char* name;
    std::string device;
    int baud_rate;
    std::string error;
  };
  const std::string rates = "use 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
  const Case cases[] = {
      {"regular file", file_path, 9600,
       std::string(file_path) + " is not a serial port (not a tty)"},
      {"character device that is not a tty", "/dev/null", 9600,
       "/dev/null is not a serial port (not a tty)"},
      {"missing path", "/dev/pmx-no-such-port", 9600,
       "cannot open /dev/pmx-no-such-port: No such file or directory"},
      {"empty path", "", 9600, "no serial port path given"},
      {"unsupported baud rate on a real tty", pty.slave_path(), 14400,
       "unsupported baud rate 14400 for " + pty.slave_path() + ": " + rates},
  };
  for (const Case& c : cases) {
    SerialSettings settings;
    settings.device = c.device;
    settings.baud_rate = c.baud_rate;
    auto port = make_serial_port(settings);
    std::string error;
    EXPECT_FALSE(port->open(error)) << c.name;
    // The full text is compared, so each cause keeps a message of its own: not a tty, cannot be
    // opened, no path, or a wrong rate.
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(port->is_open()) << c.name;
  }
  ::unlink(file_path);
}

}  // namespace
