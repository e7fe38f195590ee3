// The link beneath a serial-port device, and the links the runtime makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/spdevice.h"
#include "rs485_mode.h"

// The only thing a serial-port device needs from the line beneath it. A termios
// port implements it for real devices and pseudo-terminals; tests use memory.
//
// Contract, for every implementation:
//  - now() is the line's clock. Bytes that receive() returns arrived at now() as
//    read right after it returns; the Modbus master frames replies by the
//    silence between arrivals and times every deadline with this clock, so a
//    test that replaces it decides every gap and every time-out.
//  - receive() is the only call that waits, and for no longer than `wait`.
//    One call is one wait and at most one read of what is there.
//  - send() writes the whole frame or fails; it never reads.
//  - discard_input() drops what arrived and was not read; nothing calls it on
//    a clean line.
class WireTap;

class SerialLink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SerialLink() = default;
  // Opens the line. On failure returns false and says why in `error`.
  virtual bool open(std::string& error) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Writes the whole frame. False when the line is closed or refused it.
  virtual bool send(const unsigned char* bytes, std::size_t length) = 0;
  // Switches the parity for the frames that follow.
  virtual bool set_parity(EnumParity parity) = 0;
  // Drops whatever has arrived and not been read yet.
  virtual void discard_input() = 0;
  // Reads what has arrived, waiting at most `wait` for the first byte.
  // Returns the number of bytes read, 0 when nothing came, -1 when the line failed.
  virtual long receive(unsigned char* buffer, std::size_t capacity,
                       std::chrono::microseconds wait) = 0;
  // The line's clock (see above). Real lines use the steady clock.
  virtual Clock::time_point now() const { return Clock::now(); }
  // True when the last open() failed because the port refused a mode asked of
  // it (RS-485) rather than because it could not be reached: opening it again
  // will not help.
  virtual bool mode_refused() const { return false; }
  // The kernel's RS-485 mode as read back from the driver while the port is
  // open in it; nullopt otherwise.
  virtual std::optional<serial_rs485> rs485_in_force() const { return std::nullopt; }
  // Why the line last failed, when the link knows; empty otherwise.
  virtual std::string failure() const { return {}; }
  // A link whose wire does not carry the RTU frames themselves (Modbus TCP)
  // tells `tap` (null: no one) of what does pass, and returns true; every
  // other link returns false, its wire being the frames the master sees.
  virtual bool set_wire_tap(WireTap*) { return false; }
};

// The bytes on a wire that does not carry RTU frames, as they pass.
class WireTap {
 public:
  virtual ~WireTap() = default;
  virtual void wire_sent(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point at) = 0;
  // `passed_on`: handed to the master as one RTU frame; otherwise dropped by
  // the link (the reply to an earlier request).
  virtual void wire_received(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point at,
                             bool passed_on) = 0;
};

// A termios serial port at `settings` (8 data bits, raw mode, no flow control).
// It is not opened yet. With `rs485`, each open also sets the kernel's RS-485
// mode as asked, through `rs485_driver` (default: ioctl on the port), and
// fails when the port does not take it; each close puts back the mode found.
std::unique_ptr<SerialLink> make_serial_port(const SerialSettings& settings,
                                             std::optional<Rs485Request> rs485 = std::nullopt,
                                             Rs485DriverFactory rs485_driver = {});

// True for a port name of the form "tcp://HOST:PORT" (an Ethernet-serial
// gateway that carries the RTU frames as they are over TCP) or
// "modbus-tcp://HOST:PORT" (one that speaks Modbus TCP and turns each request
// into an RTU transaction).
bool is_gateway_address(const std::string& port_name);
// True for "modbus-tcp://HOST:PORT".
bool is_modbus_tcp_address(const std::string& port_name);
// False, with the reason in `error`, when `address` is not a well-formed
// gateway address (a scheme above, a host and a port 1 to 65535).
bool gateway_address_valid(const std::string& address, std::string& error);
// A link to the gateway at `address`. It is not connected yet; open()
// connects, and a bad address makes open() fail with the reason.
std::unique_ptr<SerialLink> make_tcp_link(const std::string& address);
