// The line a run polls on, made from the port name and a meter's settings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/spdevice.h"
#include "registers/line_trace.h"
#include "serial_link.h"

namespace bench_host {

// A link to the gateway when `port` is "tcp://HOST:PORT", otherwise a termios
// port on `port` at the speed, parity and stop bits `settings` were given, in
// the kernel's RS-485 mode `rs485` when given. It is not opened yet.
std::shared_ptr<SerialLink> make_line(const std::string& port, const ORNSPDevice& settings,
                                      const std::optional<Rs485Request>& rs485);

// ", RS-485 mode enabled, rts-on-send, ...": the mode as the driver holds it
// on the open `line`; empty when the line is not in that mode.
std::string rs485_note(const SerialLink& line);

// `line`, with `trace` given traced from now on: the wire's bytes where they
// are not the RTU frames (Modbus TCP). The masters' frames reach the trace
// through the bus (ModbusBus::observe_frames). The trace must outlive the link.
std::shared_ptr<SerialLink> traced(std::shared_ptr<SerialLink> line, LineTrace* trace);

}  // namespace bench_host
