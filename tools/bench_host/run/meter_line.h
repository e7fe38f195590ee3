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

// `line`, or with `trace` given, `line` seen through a tracing link that
// writes every frame to `trace` (frames end after `frame_silence`). The trace
// must outlive the link.
std::shared_ptr<SerialLink> traced(std::shared_ptr<SerialLink> line,
                                   std::chrono::microseconds frame_silence, LineTrace* trace);

}  // namespace bench_host
