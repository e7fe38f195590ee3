/*
 * Turns a text request into settings for the kernel's RS-485 mode, puts them on an open port and
 * undoes them later. parse_rs485() builds the request; Rs485Mode::apply() reads the port's mode,
 * overlays the request, sets it and reads it back to compare. The mode found at the start is kept
 * in the Rs485Mode object, whose restore() or destructor writes it back, so the descriptor must
 * stay open until then. The ioctls go through the Rs485Driver interface, which lets another driver
 * stand in for the real port.
 */
#include "rs485_mode.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Quoted in error messages as the list of accepted words, so it has to change together with
// parse_rs485().
constexpr const char kWords[] =
    "rts-on-send, rts-after-send, delay-before=MS, delay-after=MS, rx-during-tx";

bool parse_delay(const std::string& word, const std::string& digits, uint32_t& delay,
                 std::string& error) {
  uint32_t value = 0;
  // Four digits at most keep the value at 9999 or less, so it cannot overflow before the range
  // check. "0005" is taken as 5, while "01000" is refused for its length. Empty text and signs are
  // refused too.
  bool ok = !digits.empty() && digits.size() <= 4;
  for (char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value > kRs485LongestDelayMs) {
    error = "\"" + word + "\": the delay is a whole number of milliseconds, 0 to " +
            std::to_string(kRs485LongestDelayMs);
    return false;
  }
  // Written only on success; after a refusal the caller's value is untouched.
  delay = value;
  return true;
}

// Copied into a string at once, since strerror() may reuse its buffer on a later call.
std::string error_text(int error_number) {
  return std::strerror(error_number);
}

// Borrows the descriptor and never closes it; whoever opened it must keep it open while this
// driver is in use.
class IoctlDriver final : public Rs485Driver {
 public:
  explicit IoctlDriver(int fd) : fd_(fd) {}
  int get(serial_rs485& mode) override { return call(TIOCGRS485, &mode); }
  int set(const serial_rs485& mode) override {
    // The kernel writes what it kept back into the argument; the caller reads
    // it back on its own, so a copy takes that.
    serial_rs485 copy = mode;
    return call(TIOCSRS485, &copy);
  }

 private:
  int call(unsigned long request, serial_rs485* mode) const {
    int result = 0;
    // A signal can interrupt the call, so EINTR is tried again. errno is read only after a
    // failure, as a successful call need not reset it.
    do {
      result = ::ioctl(fd_, request, mode);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
  }

  int fd_;
};

constexpr uint32_t kRtsFlags = SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;

// The RTS level while sending, in the request's words.
const char* rts_word(uint32_t flags) {
  // Masking leaves two bits, so these four cases cover every value whatever other flags are set.
  switch (flags & kRtsFlags) {
    case SER_RS485_RTS_ON_SEND:
      return "rts-on-send";
    case SER_RS485_RTS_AFTER_SEND:
      return "rts-after-send";
    case 0:
      return "neither rts-on-send nor rts-after-send";
    default:
      return "both rts-on-send and rts-after-send";
  }
}

// The first field asked for that `actual` does not hold, as "<kept> where
// <asked> was asked"; empty when the driver kept all that was asked.
std::string first_difference(const Rs485Request& request, const serial_rs485& asked,
                             const serial_rs485& actual) {
  // Only fields that were asked for are compared after this one, so a driver that adjusts an
  // unasked delay is not refused. Asked for 5 ms and holding 0, it yields "delay-before=0 ms where
  // 5 ms was asked".
  if ((actual.flags & SER_RS485_ENABLED) == 0) return "RS-485 mode off where it was enabled";
  if (request.rts != Rs485Request::Rts::as_it_is &&
      (actual.flags & kRtsFlags) != (asked.flags & kRtsFlags))
    return std::string(rts_word(actual.flags)) + " where " + rts_word(asked.flags) + " was asked";
  if (request.delay_before_ms && actual.delay_rts_before_send != asked.delay_rts_before_send)
    return "delay-before=" + std::to_string(actual.delay_rts_before_send) + " ms where " +
           std::to_string(asked.delay_rts_before_send) + " ms was asked";
  if (request.delay_after_ms && actual.delay_rts_after_send != asked.delay_rts_after_send)
    return "delay-after=" + std::to_string(actual.delay_rts_after_send) + " ms where " +
           std::to_string(asked.delay_rts_after_send) + " ms was asked";
  // Checked in one direction only: receiving while sending that is on without being asked for is
  // no difference.
  if (request.rx_during_tx && (actual.flags & SER_RS485_RX_DURING_TX) == 0)
    return "rx-during-tx off where it was asked";
  return {};
}

// The mode read, with what `request` gives written over it.
serial_rs485 asked_mode(serial_rs485 mode, const Rs485Request& request) {
  mode.flags |= SER_RS485_ENABLED;
  // Both RTS bits are cleared before one is set. If the port had rts-after-send and rts-on-send is
  // asked, a plain OR would leave both on.
  if (request.rts == Rs485Request::Rts::on_send)
    mode.flags = (mode.flags & ~kRtsFlags) | SER_RS485_RTS_ON_SEND;
  if (request.rts == Rs485Request::Rts::after_send)
    mode.flags = (mode.flags & ~kRtsFlags) | SER_RS485_RTS_AFTER_SEND;
  // The test is whether a delay was given, not its value, so an explicit 0 overwrites the delay
  // the port had.
  if (request.delay_before_ms) mode.delay_rts_before_send = *request.delay_before_ms;
  if (request.delay_after_ms) mode.delay_rts_after_send = *request.delay_after_ms;
  if (request.rx_during_tx) mode.flags |= SER_RS485_RX_DURING_TX;
  return mode;
}

}  // namespace

std::optional<Rs485Request> parse_rs485(const std::string& text, std::string& error) {
  Rs485Request request;
  if (text.empty()) return request;
  std::vector<std::string> seen;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma is caught: "rts-on-send," has 12
  // characters, start becomes 12 after the comma, and one more turn finds an empty word. Without
  // the comma, start passes the size and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = word.find('=');
    // Without an equals sign, substr() up to npos gives the whole word as the name.
    const std::string name = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (word.empty()) {
      error = "an empty word between commas: use " + std::string(kWords);
      return std::nullopt;
    }
    // Names are compared without their values, so "delay-before=1,delay-before=2" is refused as
    // given twice.
    for (const std::string& earlier : seen) {
      if (earlier == name) {
        error = "\"" + name + "\" given twice";
        return std::nullopt;
      }
    }
    seen.push_back(name);
    const bool takes_value = name == "delay-before" || name == "delay-after";
    // Refuses a delay without "=" and a plain word with one. The list of names lets an unknown
    // word such as "foo=3" pass on to the "unknown" message below.
    if (takes_value != (equals != std::string::npos) &&
        (takes_value || name == "rts-on-send" || name == "rts-after-send" ||
         name == "rx-during-tx")) {
      error =
          "\"" + word + "\": " +
          (takes_value ? name + "=MS takes the delay in milliseconds" : name + " takes no value");
      return std::nullopt;
    }
    if (name == "rts-on-send" || name == "rts-after-send") {
      // A repeated word has been refused above, so a level already set here must be the other one.
      if (request.rts != Rs485Request::Rts::as_it_is) {
        error = "\"" + name + "\": give one of rts-on-send and rts-after-send";
        return std::nullopt;
      }
      request.rts =
          name == "rts-on-send" ? Rs485Request::Rts::on_send : Rs485Request::Rts::after_send;
    } else if (takes_value) {
      uint32_t delay = 0;
      if (!parse_delay(word, value, delay, error)) return std::nullopt;
      (name == "delay-before" ? request.delay_before_ms : request.delay_after_ms) = delay;
    } else if (name == "rx-during-tx") {
      request.rx_during_tx = true;
    } else {
      error = "\"" + word + "\": unknown; use " + std::string(kWords);
      return std::nullopt;
    }
  }
  return request;
}

// Names only what the request gives, unlike describe_rs485_mode(), which shows both delays and the
// RTS state whatever they are.
std::string describe_rs485(const Rs485Request& request) {
  std::string text = "enabled";
  if (request.rts == Rs485Request::Rts::on_send) text += ", rts-on-send";
  if (request.rts == Rs485Request::Rts::after_send) text += ", rts-after-send";
  if (request.delay_before_ms)
    text += ", delay-before=" + std::to_string(*request.delay_before_ms) + " ms";
  if (request.delay_after_ms)
    text += ", delay-after=" + std::to_string(*request.delay_after_ms) + " ms";
  if (request.rx_during_tx) text += ", rx-during-tx";
  return text;
}

std::string describe_rs485_mode(const serial_rs485& mode) {
  // A zeroed mode reads "off, neither rts-on-send nor rts-after-send, delay-before=0 ms,
  // delay-after=0 ms".
  std::string text = (mode.flags & SER_RS485_ENABLED) != 0 ? "enabled" : "off";
  text += std::string(", ") + rts_word(mode.flags);
  text += ", delay-before=" + std::to_string(mode.delay_rts_before_send) + " ms";
  text += ", delay-after=" + std::to_string(mode.delay_rts_after_send) + " ms";
  if ((mode.flags & SER_RS485_RX_DURING_TX) != 0) text += ", rx-during-tx";
  return text;
}

std::unique_ptr<Rs485Driver> rs485_driver_on(int fd) {
  return std::make_unique<IoctlDriver>(fd);
}

std::unique_ptr<Rs485Mode> Rs485Mode::apply(std::unique_ptr<Rs485Driver> driver,
                                            const Rs485Request& request, const std::string& port,
                                            std::string& error) {
  // A USB adapter, a pseudo-terminal or a UART driver without the mode: one of
  // the two ioctls answers ENOTTY (a 16550 on older kernels reads a zeroed
  // mode and refuses only the set). ENOSYS says the same of the path to the
  // port: an emulator that does not pass the ioctl on (qemu-user).
  const auto refusal = [&](const char* call, int error_number) {
    // These two errors mean that the mode is absent, whichever ioctl gave them, so they are told
    // apart before the call's name picks between a failed read and a refused set.
    if (error_number == ENOTTY || error_number == ENOSYS)
      return port + " has no kernel RS-485 mode (" + call + ": " + error_text(error_number) +
             "); a USB RS-485 adapter switches the direction itself, so RS-485 mode is not "
             "needed there";
    if (std::strcmp(call, "TIOCGRS485") == 0)
      return port + ": cannot read the RS-485 mode (" + call + ": " + error_text(error_number) +
             ")";
    return port + ": the driver refuses RS-485 mode " + describe_rs485(request) + " (" + call +
           ": " + error_text(error_number) + ")";
  };
  // Serves twice: as the base the request is laid over and as the mode to put back.
  serial_rs485 before{};
  if (const int failed = driver->get(before)) {
    error = refusal("TIOCGRS485", failed);
    return nullptr;
  }
  const serial_rs485 asked = asked_mode(before, request);
  // No Rs485Mode exists yet, so a refusal here returns without a restore.
  if (const int failed = driver->set(asked)) {
    error = refusal("TIOCSRS485", failed);
    return nullptr;
  }
  // From here on the port holds a mode of ours: every refusal puts it back.
  std::unique_ptr<Rs485Mode> mode(new Rs485Mode(std::move(driver), before, asked));
  // A set that returns 0 does not prove the values were kept, as a driver may adjust them; hence
  // the second read.
  serial_rs485 actual{};
  std::string problem;
  if (const int failed = mode->driver_->get(actual))
    problem = port + ": cannot read back the RS-485 mode (TIOCGRS485: " + error_text(failed) + ")";
  else if (const std::string kept = first_difference(request, asked, actual); !kept.empty())
    problem = port + ": the driver kept " + kept + "; RS-485 mode not used";
  if (problem.empty()) {
    // Replaces the mode asked for with the one read back, which may differ in fields the request
    // left alone.
    mode->in_force_ = actual;
    return mode;
  }
  // Restoring here, not in the destructor, lets a failure be added to the message; the destructor
  // then finds it done.
  if (const int failed = mode->restore())
    problem += "; could not put back the mode it had (TIOCSRS485: " + error_text(failed) + ")";
  error = problem;
  return nullptr;
}

// Private, so apply() creates the object with new, as make_unique cannot reach this constructor.
Rs485Mode::Rs485Mode(std::unique_ptr<Rs485Driver> driver, const serial_rs485& before,
                     const serial_rs485& in_force)
    : driver_(std::move(driver)), before_(before), in_force_(in_force) {}

Rs485Mode::~Rs485Mode() {
  // The result is dropped, since a destructor cannot return it; a caller that needs the errno
  // calls restore() first.
  restore();
}

int Rs485Mode::restore() {
  if (restored_) return 0;
  // Set before the attempt, so a failed restore is not repeated: the first call returns its errno
  // and later calls return 0.
  restored_ = true;
  return driver_->set(before_);
}
