// One register read or write on a line, as pmx-host read and write do it:
// the line opened with the settings in force, the request sent, the reply
// taken or its fault named.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "register_master.h"
#include "registers/line_trace.h"
#include "session/line_options.h"

namespace bench_host {

// The line in force: the "modbusSetting" of the settings file at
// `settings_path` (none when empty) with `options` over it. Throws InputError
// naming the file, or the option, and the value refused.
LineInForce resolve_line(const std::string& settings_path, const LineOptions& options);

// The protocol address of `--register` as given: itself, or one less when
// counting from 1. Throws InputError naming the option and the value when
// `count` registers from there leave 0..65535.
uint16_t protocol_address(long given, std::size_t count, bool one_based);

// The line at `port`: a tty or a pseudo-terminal at the line's speed, parity
// and stop bits, in the kernel's RS-485 mode `rs485` when given, or
// "tcp://HOST:PORT" for a gateway. Opened. Throws InputError "<port>: cannot
// open the port: <why>" when it cannot be opened, and the port's own refusal
// when it does not take the RS-485 mode. The mode read back is shown in one
// line on standard error.
std::unique_ptr<SerialLink> open_register_line(const std::string& port, const LineInForce& line,
                                               const std::optional<Rs485Request>& rs485);

// "read of 2 registers at 4096", "read of 1 input register at 7",
// "write of 1 register at 4300"; addresses shifted by `shown_offset` (1 for
// the counting from 1).
std::string describe_request(const modbus_rtu::RegisterRequest& request, int shown_offset);

// Why a transaction did not end in its reply, naming the slave and the
// request: "exception 2 (illegal data address) from slave 1 for the read of 2
// registers at 4144", "no reply from slave 1 within 1000 ms for the ...".
std::string describe_failure(const RegisterReply& reply, const modbus_rtu::RegisterRequest& request,
                             const LineInForce& line, const std::string& line_failure,
                             int shown_offset);

// The master's settings ("modbusSetting") for `line`.
Json::Value master_settings(const LineInForce& line);

// Runs one transaction on `link` by the master's rules, writing every frame
// to `trace` when given.
// Transactions in turn on one open line, each to its own slave: one bus and
// one master for all of them, so that the master's rules hold from one to the
// next (a late reply to one is told apart from the next one's, and the quiet
// period after a fault is kept). `link` and `trace` must outlive it.
class RegisterLine {
 public:
  RegisterLine(SerialLink& link, const LineInForce& line, LineTrace* trace);
  // Runs `request` with the slave, time-out and framing of `line`. Throws
  // std::invalid_argument when the master refuses those settings.
  RegisterReply transact(const LineInForce& line, const modbus_rtu::RegisterRequest& request);

 private:
  // The master outlives the bus it is attached to.
  RegisterMaster master_;
  ModbusBus bus_;
};

RegisterReply run_transaction(SerialLink& link, const LineInForce& line,
                              const modbus_rtu::RegisterRequest& request, LineTrace* trace);

// Opens `port` (in RS-485 mode `rs485` when given), runs `request` once with every frame traced to
// `trace_path` when given (empty text: standard error), and closes the port. The reply when it
// came; otherwise nullopt, after one line on standard error that says why (describe_failure).
std::optional<RegisterReply> exchange_once(const std::string& port, const LineInForce& line,
                                           const std::optional<Rs485Request>& rs485,
                                           const modbus_rtu::RegisterRequest& request,
                                           const std::optional<std::string>& trace_path,
                                           int shown_offset);

}  // namespace bench_host
