// The line a run polls on, made from the port name and a meter's settings.
#pragma once

#include <memory>
#include <string>

#include "host/spdevice.h"
#include "serial_link.h"

namespace bench_host {

// A link to the gateway when `port` is "tcp://HOST:PORT", otherwise a termios
// port on `port` at the speed, parity and stop bits `settings` were given. It
// is not opened yet.
std::shared_ptr<SerialLink> make_line(const std::string& port, const ORNSPDevice& settings);

}  // namespace bench_host
