// The line a run polls on, made from the port name and a meter's settings.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/spdevice.h"
#include "registers/line_trace.h"
#include "serial_link.h"

namespace bench_host {

// A link to the gateway when `port` is "tcp://HOST:PORT", otherwise a termios
// port on `port` at the speed, parity and stop bits `settings` were given. It
// is not opened yet.
std::shared_ptr<SerialLink> make_line(const std::string& port, const ORNSPDevice& settings);

// `line`, with `trace` given traced from now on: the wire's bytes where they
// are not the RTU frames (Modbus TCP). The masters' frames reach the trace
// through the bus (ModbusBus::observe_frames). The trace must outlive the link.
std::shared_ptr<SerialLink> traced(std::shared_ptr<SerialLink> line, LineTrace* trace);

}  // namespace bench_host
