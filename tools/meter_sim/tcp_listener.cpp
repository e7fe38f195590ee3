/*
 * Listens on the loopback and serves clients one after another: each accepted connection is
 * wrapped in a Line, directly or behind a Modbus TCP bridge, and handed to a callback that blocks
 * until it is done. Waiting for clients goes through StopSignals, so a stop signal or the idle
 * limit ends the loop.
 */
#include "tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "line.h"
#include "modbus_tcp_bridge.h"

namespace meter_sim {

void serve_tcp(int port, Meter& meter, const ServeOptions& options, StopSignals& stop,
               const std::function<void(const std::string&)>& ready) {
  // Each connection gets a new Server, while the meter is the caller's and keeps its state from
  // one client to the next.
  serve_tcp(port, options, stop, ready, [&](Line& line) {
    Server server(line, meter, options, stop);
    server.run();
  });
}

void serve_tcp(int port, const ServeOptions& options, StopSignals& stop,
               const std::function<void(const std::string&)>& ready,
               const std::function<void(Line&)>& serve) {
  // Non-blocking, so that accept4 cannot hang with the stop signals blocked when a client has
  // vanished since the wait reported it.
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // A simulator restarted on the same port must not wait for old connections
  // to time out.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0)
    throw DeviceError("127.0.0.1:" + std::to_string(port) +
                      ": cannot listen: " + std::strerror(errno));
  // With port 0 the system chooses the port at bind, so the real number is read back before the
  // name is built.
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string name = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Called after listen, so a client that connects from within the callback is already queued.
  ready(name);

  while (!stop.stop_requested()) {
    short events = 0;
    // The idle limit starts afresh for each wait, so time spent serving a client does not count
    // towards it.
    if (!stop.wait_readable(listener.get(), options.exit_when_idle, events)) {
      if (stop.stop_requested()) return;
      if (options.verbose) std::cerr << "pmx-meter-sim: idle, exiting" << std::endl;
      return;
    }
    const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // These errors concern a single attempt or a client that gave up, so the listener goes back
      // to waiting.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      throw std::runtime_error(name + ": accept: " + std::strerror(errno));
    }
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options.verbose)
      std::cerr << "pmx-meter-sim: " << name << ": client connected" << std::endl;
    if (options.modbus_tcp) {
      // The bridge outlives the line: closing the line ends the bridge.
      ModbusTcpBridge bridge{FileDescriptor(client)};
      Line line = Line::adopt_connection(bridge.take_server_end(), name);
      serve(line);
    } else {
      // The descriptor passes to the line, whose scope ends before the next accept.
      Line line = Line::adopt_connection(FileDescriptor(client), name);
      serve(line);
    }
    if (options.verbose) std::cerr << "pmx-meter-sim: " << name << ": client gone" << std::endl;
  }
}

}  // namespace meter_sim
