#include "modbus_tcp_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "mbap.h"
#include "modbus_rtu.h"

namespace meter_sim {

namespace {

// A reply from the server is whole once its side has been silent this long:
// the server writes each reply in one go, faults that trickle it aside.
constexpr int kReplySilenceMs = 20;

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// Appends what `fd` has to `bytes`; false when it closed or failed.
bool read_into(int fd, std::vector<uint8_t>& bytes) {
  uint8_t buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

ModbusTcpBridge::ModbusTcpBridge(FileDescriptor client) : client_(std::move(client)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  bridge_end_ = FileDescriptor(ends[0]);
  server_end_ = FileDescriptor(ends[1]);
  thread_ = std::thread([this] { run(); });
}

ModbusTcpBridge::~ModbusTcpBridge() {
  if (thread_.joinable()) thread_.join();
}

void ModbusTcpBridge::run() {
  std::vector<uint8_t> from_client;
  std::vector<uint8_t> from_server;
  // The transaction number of the last request passed on, until answered. A
  // request the server left unanswered is given up when the next one comes,
  // as a gateway gives up on a silent slave.
  std::optional<uint16_t> waiting;
  for (;;) {
    pollfd fds[2] = {{client_.get(), POLLIN, 0}, {bridge_end_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, from_server.empty() ? -1 : kReplySilenceMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      // The server's reply is whole: it goes back under its request's number.
      // A reply with a bad CRC is one the gateway would not have taken.
      if (waiting && modbus_rtu::crc_matches(from_server.data(), from_server.size())) {
        if (!write_all(client_.get(),
                       mbap::from_rtu(from_server.data(), from_server.size(), *waiting)))
          break;
        waiting.reset();
      }
      from_server.clear();
      continue;
    }
    if (fds[0].revents != 0) {
      if (!read_into(client_.get(), from_client)) break;
      bool out_of_step = false;
      for (;;) {
        const mbap::Inspection seen = mbap::inspect(from_client.data(), from_client.size());
        if (seen.verdict == mbap::Inspection::Verdict::malformed) out_of_step = true;
        if (seen.verdict != mbap::Inspection::Verdict::complete) break;
        waiting = seen.transaction;
        if (!write_all(bridge_end_.get(), mbap::to_rtu(from_client.data(), seen.frame_length))) {
          out_of_step = true;
          break;
        }
        from_client.erase(from_client.begin(),
                          from_client.begin() + static_cast<long>(seen.frame_length));
      }
      if (out_of_step) break;
    }
    if (fds[1].revents != 0 && !read_into(bridge_end_.get(), from_server)) break;
  }
  // Either side gone: the other sees its end closed.
  client_ = FileDescriptor();
  bridge_end_ = FileDescriptor();
}

}  // namespace meter_sim
