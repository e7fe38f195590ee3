/*
 * Carries one register request from the command's settings to a reply or a one-line reason for its
 * absence. The settings file and the options over it give the line in force, which opens a serial
 * port or a gateway link and also configures the master. RegisterLine joins that link to one bus
 * and one master, and exchange_once wraps the whole course: open, trace, transact, close, report.
 * The link stays the caller's throughout, so it has to outlive the RegisterLine using it.
 */
#include "registers/register_transaction.h"

#include <cstdio>
#include <stdexcept>

#include "serial_port.h"
#include "session/json_file.h"
#include "shared/bench_error.h"
#include "shared/port_access.h"

namespace bench_host {

LineInForce resolve_line(const std::string& settings_path, const LineOptions& options) {
  Json::Value settings(Json::objectValue);
  if (!settings_path.empty()) settings = read_json_object_file(settings_path);
  // As for run: the options go over the file before anything is checked, so
  // an option may mend a value the file has wrong.
  std::string source = settings_path.empty() ? "line options" : settings_path;
  // The merged settings no longer tell which side gave a value, so the label for messages names
  // both when both took part.
  if (!settings_path.empty() && options.any()) source += " with the line options";
  return line_in_force(with_line_options(settings, options), source);
}

// The check is on the end of the block, not only its first register. For two registers, 65535
// counted from 0 ends at 65537 and is refused with the range 0 to 65534; counted from 1 the same
// number becomes 65534, ends at exactly 65536 and passes, the range then being 1 to 65535.
uint16_t protocol_address(long given, std::size_t count, bool one_based) {
  const long first = one_based ? given - 1 : given;
  if (first < 0 || first + static_cast<long>(count) > 65536) {
    const long low = one_based ? 1 : 0;
    const long high = 65536 - static_cast<long>(count) + low;
    throw InputError("--register " + std::to_string(given) + ": must be " + std::to_string(low) +
                     " to " + std::to_string(high) + " for " + std::to_string(count) +
                     (count == 1 ? " register" : " registers") +
                     (one_based ? " counted from 1" : ""));
  }
  return static_cast<uint16_t>(first);
}

std::unique_ptr<SerialLink> open_register_line(const std::string& port, const LineInForce& line,
                                               const std::optional<Rs485Request>& rs485) {
  // Speed, parity and stop bits go to a serial port only; a gateway is opened from its address
  // alone.
  std::unique_ptr<SerialLink> link;
  if (is_gateway_address(port)) {
    link = make_tcp_link(port);
  } else {
    SerialSettings settings;
    settings.device = port;
    settings.baud_rate = line.baud_rate;
    settings.parity = line.parity;
    settings.stop_bits = line.stop_bits;
    link = make_serial_port(settings, rs485);
  }
  std::string error;
  // The refusal is worded from the link itself, so it is built while the link still exists; the
  // throw then destroys it.
  if (!link->open(error)) throw InputError(port_refusal(*link, port, error));
  // stty and setserial cannot show the mode: this line is how a user sees it.
  if (const std::optional<serial_rs485> mode = link->rs485_in_force())
    std::fprintf(stderr, "pmx-host: %s: RS-485 mode %s, as the driver holds it\n", port.c_str(),
                 describe_rs485_mode(*mode).c_str());
  return link;
}

// A function that is neither of the two register reads is worded as a write. The offset changes
// only the address shown: protocol address 7 with an offset of 1 reads "at 8".
std::string describe_request(const modbus_rtu::RegisterRequest& request, int shown_offset) {
  const std::size_t count = request.register_count();
  const bool input = request.function == modbus_rtu::kReadInputRegisters;
  const bool read = input || request.function == modbus_rtu::kReadHoldingRegisters;
  return std::string(read ? "read of " : "write of ") + std::to_string(count) +
         (input ? " input" : "") + (count == 1 ? " register at " : " registers at ") +
         std::to_string(request.first + shown_offset);
}

// Gives an empty text for a reply that came, so callers test the outcome first. A line failure
// adds the link's own words when there are some, and an exception code without a known meaning is
// shown as its number alone.
std::string describe_failure(const RegisterReply& reply, const modbus_rtu::RegisterRequest& request,
                             const LineInForce& line, const std::string& line_failure,
                             int shown_offset) {
  const std::string slave = "slave " + std::to_string(request.slave);
  const std::string which = " for the " + describe_request(request, shown_offset);
  using Outcome = RegisterReply::Outcome;
  switch (reply.outcome) {
    case Outcome::ok:
      return {};
    case Outcome::exception: {
      const std::string meaning = modbus_rtu::exception_meaning(reply.exception_code);
      return "exception " + std::to_string(reply.exception_code) +
             (meaning.empty() ? "" : " (" + meaning + ")") + " from " + slave + which;
    }
    case Outcome::fault:
      // Two replies back to back, neither taken: the master says what came.
      if (reply.fault == modbus_rtu::ReplyFault::none) return "unsolicited: " + reply.detail;
      return std::string(modbus_rtu::reply_fault_name(reply.fault)) + " reply from " + slave +
             which;
    case Outcome::timeout: {
      std::string text = "no reply from " + slave + " within " +
                         std::to_string(line.response_timeout.count()) + " ms" + which;
      // Something did arrive but was dropped before the time ran out; naming its fault tells a
      // disturbed line from a silent slave.
      if (reply.fault != modbus_rtu::ReplyFault::none)
        text +=
            " (last frame dropped: " + std::string(modbus_rtu::reply_fault_name(reply.fault)) + ")";
      return text;
    }
    case Outcome::line_failed:
      return "the line failed" + which + (line_failure.empty() ? "" : ": " + line_failure);
  }
  return {};
}

Json::Value master_settings(const LineInForce& line) {
  Json::Value settings(Json::objectValue);
  settings["slave_address"] = line.slave;
  settings["response_timeout_ms"] = static_cast<Json::Int64>(line.response_timeout.count());
  settings["baud_rate"] = line.baud_rate;
  settings["parity"] = serial_port::parity_word(line.parity);
  settings["stop_bits"] = line.stop_bits;
  return settings;
}

RegisterLine::RegisterLine(SerialLink& link, const LineInForce& line, LineTrace* trace)
    // The bus does not own the link: the caller does.
    : bus_(std::shared_ptr<SerialLink>(&link, [](SerialLink*) {})) {
  // The bus gets its speed and framing here, once. transact makes no such call, so lines passed to
  // it later reach the master's settings but not these.
  bus_.set_line_speed(line.baud_rate, line.parity, line.stop_bits);
  bus_.observe_frames(trace);
}

RegisterReply RegisterLine::transact(const LineInForce& line,
                                     const modbus_rtu::RegisterRequest& request) {
  // Configured anew for each request, because slave and time-out may differ from one to the next
  // while the master and bus objects stay the same.
  if (!master_.configure(master_settings(line)))
    throw std::invalid_argument("the line settings are not the master's");
  return master_.transact(bus_, request);
}

// For a single exchange: the bus and master last only for this call, so nothing they hold carries
// over to a second one. Keep a RegisterLine for requests in turn.
RegisterReply run_transaction(SerialLink& link, const LineInForce& line,
                              const modbus_rtu::RegisterRequest& request, LineTrace* trace) {
  RegisterLine on_line(link, line, trace);
  return on_line.transact(line, request);
}

std::optional<RegisterReply> exchange_once(const std::string& port, const LineInForce& line,
                                           const std::optional<Rs485Request>& rs485,
                                           const modbus_rtu::RegisterRequest& request,
                                           const std::optional<std::string>& trace_path,
                                           int shown_offset) {
  // The port is opened before the trace, so a port that refuses leaves an existing trace file
  // untouched.
  const std::unique_ptr<SerialLink> link = open_register_line(port, line, rs485);
  std::unique_ptr<LineTrace> trace;
  if (trace_path) trace = std::make_unique<LineTrace>(*trace_path);
  if (trace) trace->start(*link);
  const RegisterReply reply = run_transaction(*link, line, request, trace.get());
  // Taken before the close, so that the text describes the exchange and not the closing.
  const std::string failure = link->failure();
  // The trace is declared after the link and so destroyed before it; the link must not keep a
  // pointer to it.
  link->set_wire_tap(nullptr);
  link->close();
  // Runs before the outcome is looked at: a trace that could not be written throws even when the
  // reply came.
  if (trace) trace->finish();
  if (reply.outcome == RegisterReply::Outcome::ok) return reply;
  std::fprintf(stderr, "pmx-host: %s\n",
               describe_failure(reply, request, line, failure, shown_offset).c_str());
  return std::nullopt;
}

}  // namespace bench_host
