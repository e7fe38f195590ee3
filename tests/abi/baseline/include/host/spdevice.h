// Host framework: the serial-port device.
#pragma once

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

// The line beneath a serial-port device: a termios port, a TCP gateway, or
// memory in tests. The runtime defines it; devices only hold it.
class SerialLink;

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
