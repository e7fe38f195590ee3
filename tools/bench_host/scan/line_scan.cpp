/*
 * Walks a plan of line settings and addresses, asking each address for the identification block
 * and, when that reads well, for the remaining blocks. Link and bus are kept while consecutive
 * tries share a line setting and replaced when it changes, whereas the register master lives for
 * the whole scan and is configured anew before each request. Results leave through the callbacks,
 * progress first and then the finding, if there is one.
 */
#include "scan/line_scan.h"

#include <cmath>
#include <memory>

#include "driver/meter_blocks.h"
#include "modbus_bus.h"
#include "modbus_rtu.h"
#include "register_master.h"
#include "registers/line_trace.h"
#include "serial_link.h"
#include "serial_port.h"
#include "shared/bench_error.h"
#include "shared/port_access.h"

namespace bench_host {

namespace {

constexpr int kTurnaroundMs = 50;

// Counts the start bit, eight data bits, the parity bit if used and the stop bits: 8N1 gives 10,
// while 8E1 and 8N2 give 11.
int bits_per_character(const LineSetting& line) {
  return 1 + 8 + (line.parity == ParityNone ? 0 : 1) + line.stop_bits;
}

std::chrono::microseconds silence_of(const LineSetting& line) {
  return modbus_rtu::frame_silence(line.baud_rate, bits_per_character(line));
}

modbus_rtu::RegisterRequest read_of(int slave, const meter_map::Block& block) {
  modbus_rtu::RegisterRequest request;
  request.slave = static_cast<uint8_t>(slave);
  request.first = block.first;
  request.count = block.count;
  return request;
}

}  // namespace

// For 4 registers at 9600 8N1 a character lasts 1.04 ms, so 21 characters take 21.9 ms and the two
// silences 7.3 ms; that rounds up to 30 ms, and the result is 80 ms.
std::chrono::milliseconds scan_try_timeout(const LineSetting& line, int registers) {
  // The substitute setting has `gateway` false, so this recurses just once; 4 registers then get
  // about 307 ms.
  if (line.gateway) return scan_try_timeout(LineSetting{1200, ParityEven, 1, false}, registers);
  const double character_ms = 1000.0 * bits_per_character(line) / line.baud_rate;
  const double silence_ms = std::chrono::duration<double, std::milli>(silence_of(line)).count();
  // The request, and a reply of address, function, byte count, the registers
  // and the CRC.
  const double wire_ms = (8 + 5 + 2 * registers) * character_ms + 2 * silence_ms;
  return std::chrono::milliseconds(static_cast<long>(std::ceil(wire_ms)) + kTurnaroundMs);
}

void scan_line(const std::string& port, const std::optional<Rs485Request>& rs485,
               const std::vector<ScanTry>& plan, std::optional<std::chrono::milliseconds> timeout,
               bool all, const std::function<bool()>& stop,
               const std::function<void(const ScanProgress&)>& progress,
               const std::function<void(const ScanFinding&)>& found, LineTrace* trace) {
  // One master for the whole scan, so that its rules hold from try to try:
  // a reply that comes late is told apart from the next try's.
  RegisterMaster master;
  std::shared_ptr<SerialLink> link;
  // Declared after the link, so that an exception leaving the scan destroys the bus first as well.
  std::unique_ptr<ModbusBus> bus;
  std::optional<LineSetting> open_at;
  // The bus goes before its link; the link no longer tells the trace.
  auto let_go = [&] {
    bus.reset();
    if (!link) return;
    link->set_wire_tap(nullptr);
    link->close();
  };
  ScanProgress state;
  state.tries_planned = plan.size();
  for (const ScanTry& attempt : plan) {
    // Asked between tries alone: a try under way finishes its blocks before a stop takes hold.
    if (stop && stop()) break;
    const LineSetting& line = attempt.line;
    // scan_plan() lists the addresses of one setting in a row, so the port is reopened once per
    // setting and pass, not once per address.
    if (!open_at || !same_line(*open_at, line)) {
      let_go();
      SerialSettings settings;
      settings.device = port;
      settings.baud_rate = line.baud_rate;
      settings.parity = line.parity;
      settings.stop_bits = line.stop_bits;
      link = is_gateway_address(port) ? make_tcp_link(port) : make_serial_port(settings, rs485);
      std::string error;
      if (!link->open(error)) throw InputError(port_refusal(*link, port, error));
      open_at = line;
      bus = std::make_unique<ModbusBus>(link);
      bus->set_line_speed(line.baud_rate, line.parity, line.stop_bits);
      if (trace) {
        trace->tap(*link);
        bus->observe_frames(trace);
      }
    }
    Json::Value settings(Json::objectValue);
    settings["slave_address"] = attempt.slave;
    settings["baud_rate"] = line.baud_rate;
    settings["parity"] = serial_port::parity_word(line.parity);
    settings["stop_bits"] = line.stop_bits;
    // Each block waits as long as its own reply takes on the wire: the 44
    // registers at 366 take 100 ms at 9600 baud, five times the identification.
    auto transact = [&](const meter_map::Block& block) {
      // The requests of one try share this object and differ in the time-out alone, which is why
      // the master is configured again before each transaction.
      settings["response_timeout_ms"] = static_cast<Json::Int64>(
          (timeout ? *timeout : scan_try_timeout(line, block.count)).count());
      if (!master.configure(settings))
        throw InputError("scan: the time-out or line setting is not one the master takes");
      return master.transact(*bus, read_of(attempt.slave, block));
    };

    // The identification block (the first the plug-in reads), then the others.
    const RegisterReply reply = transact(meter_map::kBlocks[0]);
    if (reply.outcome == RegisterReply::Outcome::line_failed)
      throw RuntimeFailure(port + ": the line failed: " + link->failure());
    bool meter = false;
    std::optional<ScanFinding> answered;
    // Silence means that no device was found here; an exception or a faulty reply still makes a
    // finding, with `meter` left false.
    if (reply.outcome != RegisterReply::Outcome::timeout) {
      ScanFinding& finding = answered.emplace();
      finding.line = line;
      finding.slave = attempt.slave;
      if (reply.outcome == RegisterReply::Outcome::ok) {
        finding.answer = "registers";
        meter = true;
        for (std::size_t b = 1; b < meter_map::kBlocks.size(); ++b) {
          const meter_map::Block& block = meter_map::kBlocks[b];
          const RegisterReply more = transact(block);
          if (more.outcome == RegisterReply::Outcome::line_failed)
            throw RuntimeFailure(port + ": the line failed: " + link->failure());
          // One block without a good reply, a time-out included, settles that this is no meter,
          // yet the others are still read.
          meter = meter && more.outcome == RegisterReply::Outcome::ok;
        }
      } else if (reply.outcome == RegisterReply::Outcome::exception) {
        finding.answer = "exception " + std::to_string(reply.exception_code);
      } else {
        finding.answer = modbus_rtu::reply_fault_name(reply.fault);
      }
      finding.meter_model = meter;
    }
    ++state.tries_done;
    // Points into the caller's plan, so it is valid only as long as that vector is.
    state.current = &attempt;
    if (progress) progress(state);
    if (answered && found) found(*answered);
    if (meter && !all) break;
  }
  let_go();
}

}  // namespace bench_host
