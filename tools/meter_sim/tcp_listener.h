// The simulated meter behind a TCP listener on the loopback, as a meter on an
// RS-485 line behind an Ethernet-serial gateway is reached: RTU frames as they
// are, one client at a time.
#pragma once

#include <functional>
#include <string>

#include "meter.h"
#include "server.h"
#include "stop_signals.h"

namespace meter_sim {

// Listens on 127.0.0.1:`port` (0: a free port the system picks); with
// options.modbus_tcp the clients speak Modbus TCP to a gateway in front of the
// meter, otherwise RTU frames as they are. Calls
// `ready` with "127.0.0.1:PORT" once clients can connect, then serves one
// connection after another until a stop signal arrives, or until no client has
// come for options.exit_when_idle. Fails with DeviceError when the port
// cannot be had, with std::runtime_error when the system fails.
void serve_tcp(int port, Meter& meter, const ServeOptions& options, StopSignals& stop,
               const std::function<void(const std::string&)>& ready);

// The same with `serve` answering on each connection until it ends.
void serve_tcp(int port, const ServeOptions& options, StopSignals& stop,
               const std::function<void(const std::string&)>& ready,
               const std::function<void(Line&)>& serve);

}  // namespace meter_sim
