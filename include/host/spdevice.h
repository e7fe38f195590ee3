// Host framework: the serial-port device and the narrow link it talks through.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "host/vdevice.h"

enum EnumParity { ParityNone = 0, ParityOdd = 1, ParityEven = 2 };

// Line settings of a serial port. Modbus RTU sends 8 data bits.
struct SerialSettings {
  std::string device;  // path of the tty (a serial adapter or a pseudo-terminal)
  int baud_rate = 9600;
  EnumParity parity = ParityNone;
  int stop_bits = 1;
};

// The only thing a serial-port device needs from the line beneath it. A termios
// port implements it for real devices and pseudo-terminals; tests use memory.
//
// Contract, for every implementation:
//  - now() is the line's clock. Bytes that receive() returns arrived at now() as
//    read right after it returns; the Modbus master frames replies by the
//    silence between arrivals and times every deadline with this clock, so a
//    test that replaces it decides every gap and every time-out.
//  - receive() is the only call that waits, and for no longer than wait_ms.
//    One call is one wait and at most one read of what is there.
//  - send() writes the whole frame or fails; it never reads.
//  - discard_input() drops what arrived and was not read; nothing calls it on
//    a clean line.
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
  // Reads what has arrived, waiting at most `wait_ms` for the first byte.
  // Returns the number of bytes read, 0 when nothing came, -1 when the line failed.
  virtual long receive(unsigned char* buffer, std::size_t capacity, int wait_ms) = 0;
  // The line's clock (see above). Real lines use the steady clock.
  virtual Clock::time_point now() const { return Clock::now(); }
  // Why the line last failed, when the link knows; empty otherwise.
  virtual std::string failure() const { return {}; }
};

// A termios serial port at `settings` (8 data bits, raw mode, no flow control).
// It is not opened yet.
std::unique_ptr<SerialLink> make_serial_port(const SerialSettings& settings);

// True for a port name of the form "tcp://HOST:PORT": an Ethernet-serial
// gateway that carries the RTU frames as they are over TCP.
bool is_gateway_address(const std::string& port_name);
// A link to the gateway at `address` ("tcp://HOST:PORT"). It is not connected
// yet; open() connects, and a bad address makes open() fail with the reason.
std::unique_ptr<SerialLink> make_tcp_link(const std::string& address);

class ORNSPDevice : public ORNVDevice {
 public:
  ORNSPDevice() = default;
  ~ORNSPDevice() override;

  void Reset() override;
  bool Init(std::weak_ptr<ORNController> controller, unsigned int data_id,
            const Json::Value& settings) override;

  // slot 23. Starts a polling round; the base marks the device as processing. Returns 1.
  virtual int RefreshStatus();
  // slot 24. Bytes received on the port. The base drops them and returns 0.
  virtual int process(unsigned char* bytes, unsigned long length);
  // slot 25. True from RefreshStatus until Reset.
  virtual bool IsProcessing();
  // slot 26. True when the port is not open.
  virtual bool IsStalled();
  // slot 27. Sends a frame on the port. Returns the bytes sent, -1 when not sent.
  virtual int SendData(const unsigned char* bytes, unsigned long length);
  // slot 28. Sends a frame with the given parity.
  virtual int SendParityData(const unsigned char* bytes, unsigned long length, EnumParity parity);
  // slot 29. Opens the port: the attached link, or else a link to the gateway
  // when `port_name` is "tcp://HOST:PORT", or else a termios port on
  // `port_name` with baud_rate and `parity`. False when it cannot be opened.
  virtual bool OpenPort();
  // slot 30
  virtual bool ClosePort();

  // Uses `link` as the line from now on (a pseudo-terminal, or memory in tests).
  void attach_link(std::shared_ptr<SerialLink> link);
  SerialLink* link() const { return link_.get(); }
  // Why the last OpenPort failed.
  const std::string& port_error() const { return port_error_; }

  std::string port_name;
  EnumParity parity = ParityNone;
  int stop_bits = 1;

 private:
  std::shared_ptr<SerialLink> link_;
  std::string port_error_;
  bool processing_ = false;
};
