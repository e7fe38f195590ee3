// A scan of one line: which line settings and addresses answer, and which of
// them is a meter of this model. It only reads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rs485_mode.h"
#include "scan/scan_plan.h"

namespace bench_host {

class LineTrace;

struct ScanFinding {
  LineSetting line;
  int slave = 1;
  // Answered the reads of all five blocks the plug-in polls.
  bool meter_model = false;
  // How it answered the identification read: "registers", "exception N", or
  // a fault name of a reply from that address.
  std::string answer;
};

// The time one try waits: the request and the reply of `registers` registers
// on the wire at `line` (8 and 5 + 2 x registers characters, each followed by
// a silence of 3.5 characters) plus 50 ms for the slave to turn round. Through a gateway, whose
// serial side we do not know, that of the slowest line: 1200 baud with 11-bit characters.
std::chrono::milliseconds scan_try_timeout(const LineSetting& line, int registers = 4);

struct ScanProgress {
  std::size_t tries_done = 0;
  std::size_t tries_planned = 0;
  const ScanTry* current = nullptr;
};

// Tries `plan` in order on `port` (reopened at each line setting), reading the
// identification block (4 registers at 7) of each address. A device that
// answers is then read for the other four blocks. Stops after the first meter
// of this model unless `all` (a device that answers otherwise does not stop
// it), at the end of the plan, or when `stop()` holds. `timeout` replaces
// scan_try_timeout when given. `progress` is called after every try, then
// `found` with the device that answered it, if any; `trace`, when given, hears
// every frame as its link carried it. Each opening of a tty sets the kernel's
// RS-485 mode `rs485` when given, and its closing puts the mode back. Throws
// InputError when the port cannot be opened or refuses the mode,
// RuntimeFailure when the line fails; what was found before stays found.
void scan_line(const std::string& port, const std::optional<Rs485Request>& rs485,
               const std::vector<ScanTry>& plan, std::optional<std::chrono::milliseconds> timeout,
               bool all, const std::function<bool()>& stop,
               const std::function<void(const ScanProgress&)>& progress,
               const std::function<void(const ScanFinding&)>& found, LineTrace* trace);

}  // namespace bench_host
