// One register transaction at a time for the tools (read, write, scan): a
// master of functions 3, 4, 6 and 16 on the bus, judged by the same rules as
// the plug-in's reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/spmodbus.h"
#include "master_engine.h"
#include "modbus_bus.h"
#include "register_frames.h"

struct RegisterReply {
  enum class Outcome {
    ok,           // the reply was taken; registers hold what a read returned
    exception,    // the slave answered with an exception
    fault,        // a reply from our slave that does not fit the request
    timeout,      // nothing fitting came in time
    line_failed,  // the line failed; the link's failure() says why
  };
  Outcome outcome = Outcome::timeout;
  // exception and fault: the fault; timeout: that of the last frame dropped,
  // none when nothing came (or only the start of a reply).
  modbus_rtu::ReplyFault fault = modbus_rtu::ReplyFault::none;
  uint8_t exception_code = 0;
  std::vector<uint16_t> registers;
  // Frames dropped on the way as noise or cut short.
  int dropped_frames = 0;
  // The master's account of the fault that ended the transaction.
  std::string detail;
};

class RegisterMaster final : public SPModbus {
 public:
  // The transport settings as a device's "modbusSetting" takes them: slave,
  // time-out, quiet period and the line's framing. False as InitSetting.
  bool configure(const Json::Value& modbus_setting);

  // Sends `request` (its slave is the master's) once `bus` gives the line
  // and the master's rules let it go, and pumps until the transaction ends or
  // the line fails; then, after a reply, until the line falls silent, so
  // that its tail is told. Throws std::invalid_argument for a request that
  // cannot go out.
  RegisterReply transact(ModbusBus& bus, const modbus_rtu::RegisterRequest& request);

  int process_payload(tab_type table, unsigned long length) override;
  int on_error() override { return 0; }

 private:
  class Faults;
  std::shared_ptr<Faults> faults_;
  bool taken_ = false;
  std::vector<uint16_t> taken_registers_;
};
