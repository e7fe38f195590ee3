/*
 * Runs a single register request through the master engine on a shared bus and turns the engine's
 * callbacks into one RegisterReply. transact() clears the state of the previous call and lets the
 * bus drive the exchange; meanwhile process_payload() stores an accepted reply and Faults stores
 * the fault that ended it. Afterwards transact() reads those fields, settles the bus and picks the
 * outcome.
 */
#include "register_master.h"

#include <stdexcept>

#include <json/value.h>

#include "host/link_fault.h"

// The master's faults, as its controller hears them.
class RegisterMaster::Faults final : public ORNController {
 public:
  void on_link_error(const ORNVDevice&, LinkFault kind, const std::string& detail) override {
    // Faults that leave the transaction running are ignored, so they cannot overwrite the one that
    // ended it.
    if (ends_transaction(kind)) {
      ended = true;
      last_kind = kind;
      last_detail = detail;
    }
  }
  bool ended = false;
  LinkFault last_kind = LinkFault::timeout;
  std::string last_detail;
};

// Wraps the setting in the object that Init() takes and hands over a fresh listener, which this
// object shares so that it can read the faults later.
bool RegisterMaster::configure(const Json::Value& modbus_setting) {
  faults_ = std::make_shared<Faults>();
  Json::Value settings(Json::objectValue);
  settings["modbusSetting"] = modbus_setting;
  return Init(faults_, 0, settings);
}

// Copies the first `length` registers out of the shared table. taken_ is the sign of success that
// transact() looks for, so it is set for a write's reply too.
int RegisterMaster::process_payload(tab_type, unsigned long length) {
  taken_ = true;
  taken_registers_.assign(register_table.begin(),
                          register_table.begin() + static_cast<std::ptrdiff_t>(length));
  return 1;
}

namespace {

// The same LinkFault can map to two results: bad_length is bad_echo for function 6 but bad_length
// for function 3. Kinds without a counterpart, the time-out among them, give none.
modbus_rtu::ReplyFault reply_fault(LinkFault kind, uint8_t function) {
  using modbus_rtu::ReplyFault;
  switch (kind) {
    case LinkFault::crc:
      return ReplyFault::crc;
    case LinkFault::exception:
      return ReplyFault::exception;
    case LinkFault::wrong_slave:
      return ReplyFault::wrong_slave;
    case LinkFault::bad_length:
      // A write's reply has no byte count: its fault is the echo.
      return function == modbus_rtu::kWriteSingleRegister ||
                     function == modbus_rtu::kWriteMultipleRegisters
                 ? ReplyFault::bad_echo
                 : ReplyFault::bad_length;
    case LinkFault::bad_function:
      return ReplyFault::bad_function;
    default:
      return ReplyFault::none;
  }
}

}  // namespace

RegisterReply RegisterMaster::transact(ModbusBus& bus, const modbus_rtu::RegisterRequest& request) {
  modbus_rtu::RegisterRequest ours = request;
  // The caller's slave is replaced in a copy, so the check and the request both use this master's
  // address.
  ours.slave = static_cast<uint8_t>(slave_address());
  if (const char* problem = modbus_rtu::register_request_problem(ours))
    throw std::invalid_argument(problem);
  // A null faults_ means configure() was never called; the empty setting also provides the
  // listener that is reset next.
  if (!faults_) configure(Json::Value(Json::objectValue));
  faults_->ended = false;
  taken_ = false;
  taken_registers_.clear();

  RegisterReply reply;
  SerialLink& line = bus.line();
  const ModbusBus::End end = bus.transact(
      *this, [&] { engine().request(ours); }, Clock::time_point::max());
  reply.dropped_frames = engine().dropped_frames();
  // Tested before taken_, so a failed line wins even if a payload had been stored.
  if (end == ModbusBus::End::line_failed) {
    reply.outcome = RegisterReply::Outcome::line_failed;
    reply.detail = line.failure();
    return reply;
  }
  if (taken_) {
    reply.outcome = RegisterReply::Outcome::ok;
    const bool read = ours.function == modbus_rtu::kReadHoldingRegisters ||
                      ours.function == modbus_rtu::kReadInputRegisters;
    if (read) reply.registers = taken_registers_;
    // The reply's tail, if any, is told within the transaction.
    bus.settle(*this);
    return reply;
  }
  // Detail and kind are copied before settle(), so a fault reported while settling cannot replace
  // the one that ended the transaction.
  reply.detail = faults_->last_detail;
  const LinkFault kind = faults_->last_kind;
  // What the fault's frame brought with it is judged within the transaction.
  bus.settle(*this);
  reply.fault = reply_fault(kind, ours.function);
  switch (kind) {
    case LinkFault::exception:
      reply.outcome = RegisterReply::Outcome::exception;
      reply.exception_code = engine().exception_code();
      break;
    // timed_out() chooses the outcome, not the kind: a time-out with crc recorded gives outcome
    // timeout and fault crc.
    default:
      // Our slave answering something else, or two replies back to back
      // (neither taken); unless the time-out ended it.
      reply.outcome =
          engine().timed_out() ? RegisterReply::Outcome::timeout : RegisterReply::Outcome::fault;
      if (reply.outcome == RegisterReply::Outcome::timeout && kind == LinkFault::timeout)
        reply.fault = modbus_rtu::ReplyFault::none;
      break;
  }
  return reply;
}
