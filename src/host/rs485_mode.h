// The kernel's RS-485 mode of a UART (TIOCGRS485/TIOCSRS485): the driver then
// switches the transceiver's driver-enable line around each frame sent. Asked
// for in words, set on an open port changing only what was asked, checked by
// reading it back, and put back as it was when the port closes.
#pragma once

#include <linux/serial.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What a user asks of the mode: the enable flag always, the rest only when
// given; the driver keeps its own value of anything not given.
struct Rs485Request {
  // Which RTS level drives the transceiver while sending: rts-on-send drives
  // RTS high during a frame (the usual wiring), rts-after-send low during it.
  enum class Rts { as_it_is, on_send, after_send };
  Rts rts = Rts::as_it_is;
  std::optional<uint32_t> delay_before_ms;  // RTS set to the first bit sent
  std::optional<uint32_t> delay_after_ms;   // last bit sent to RTS released
  bool rx_during_tx = false;                // given: receive while sending too
};

// The longest delay the words take; a driver may keep less (it is then named).
constexpr uint32_t kRs485LongestDelayMs = 1000;

// The request written as "[rts-on-send|rts-after-send][,delay-before=MS]
// [,delay-after=MS][,rx-during-tx]" in any order; empty text asks for the
// enable flag alone. nullopt, with one line in `error` naming the word that
// is wrong and what is taken, for an unknown word, a word given twice, both
// RTS levels, or a delay that is not a whole number of 0 to 1000 ms.
std::optional<Rs485Request> parse_rs485(const std::string& text, std::string& error);

// The request in the same words, "enabled" first: "enabled, rts-on-send,
// delay-before=2 ms".
std::string describe_rs485(const Rs485Request& request);

// The two ioctls on one port. Each returns 0, or the errno of the failure.
class Rs485Driver {
 public:
  virtual ~Rs485Driver() = default;
  virtual int get(serial_rs485& mode) = 0;
  virtual int set(const serial_rs485& mode) = 0;
};

// The driver of the tty open on `fd`, through ioctl.
std::unique_ptr<Rs485Driver> rs485_driver_on(int fd);

// Makes the driver for an open descriptor; tests give one that records.
using Rs485DriverFactory = std::function<std::unique_ptr<Rs485Driver>(int fd)>;

// The mode set on one open port, put back as it was by restore() or, at the
// latest, by the destructor, so that every way out of a program (a stop, a
// failed line, an exception) leaves the port as it found it.
class Rs485Mode {
 public:
  // Reads the driver's mode, changes what `request` gives (enabling it), sets
  // it and reads it back. nullptr, with one line in `error` naming `port`, when
  // the port has no RS-485 mode (ENOTTY: a USB adapter or a pseudo-terminal),
  // when the driver refuses the mode (EINVAL, EPERM and the rest, by name), or
  // when it kept something other than what was asked (naming the field); the
  // mode is then already put back if it had been set.
  static std::unique_ptr<Rs485Mode> apply(std::unique_ptr<Rs485Driver> driver,
                                          const Rs485Request& request, const std::string& port,
                                          std::string& error);
  ~Rs485Mode();
  Rs485Mode(const Rs485Mode&) = delete;
  Rs485Mode& operator=(const Rs485Mode&) = delete;

  // Sets the mode the port had before apply(), once. The errno of the set
  // when it failed, 0 otherwise.
  int restore();
  // The mode read back after it was set.
  const serial_rs485& in_force() const { return in_force_; }

 private:
  Rs485Mode(std::unique_ptr<Rs485Driver> driver, const serial_rs485& before,
            const serial_rs485& in_force);

  std::unique_ptr<Rs485Driver> driver_;
  serial_rs485 before_;
  serial_rs485 in_force_;
  bool restored_ = false;
};

// "enabled, rts-on-send, delay-before=0 ms, delay-after=0 ms": the mode as a
// driver holds it, every field shown.
std::string describe_rs485_mode(const serial_rs485& mode);
