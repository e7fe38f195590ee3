// Modbus RTU frames over a TCP connection to an Ethernet-serial gateway: the
// same bytes as on the wire, CRC included, with no MBAP header.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "descriptor_link.h"

namespace {

constexpr char kScheme[] = "tcp://";
constexpr int kConnectTimeoutMs = 3000;

class TcpLink final : public DescriptorLink {
 public:
  explicit TcpLink(std::string address) : address_(std::move(address)) {}
  ~TcpLink() override { close(); }

  bool open(std::string& error) override {
    if (fd_ >= 0) return true;
    std::string host, port;
    if (!split_address(host, port, error)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      error = "cannot find the gateway " + address_ + ": " + ::gai_strerror(rc);
      return false;
    }
    std::string reason = "no address";
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        reason = std::strerror(errno);
        continue;
      }
      if (connect_within(fd, a->ai_addr, a->ai_addrlen, reason)) {
        // Frames are small and time-critical: no coalescing delay.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
      error = "cannot connect to the gateway " + address_ + ": " + reason;
      return false;
    }
    failure_.clear();
    return true;
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    return send_frame(
        bytes, length,
        [](int fd, const unsigned char* b, std::size_t n) {
          return ::send(fd, b, n, MSG_NOSIGNAL);
        },
        "the gateway takes no more data", "cannot send to the gateway");
  }

  // The gateway's serial side has its own line settings.
  bool set_parity(EnumParity) override { return true; }

  void discard_input() override {
    if (fd_ < 0) return;
    unsigned char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      // An end of stream here is kept: the next receive reports it.
      if (n == 0) closed_by_peer_ = true;
      break;
    }
  }

  long receive(unsigned char* buffer, std::size_t capacity, int wait_ms) override {
    if (fd_ < 0) return -1;
    if (closed_by_peer_) return lost("the gateway closed the connection");
    if (capacity == 0) return 0;
    const int revents = fd_write::wait_readable(fd_, wait_ms);
    if (revents < 0)
      return lost(std::string("cannot wait for the gateway: ") + std::strerror(errno));
    if (revents == 0) return 0;
    ssize_t n = 0;
    do {
      n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return lost("the gateway closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return lost(std::string("the connection to the gateway failed: ") + std::strerror(errno));
  }

 private:
  // A connection that failed is closed: the next open connects afresh.
  long lost(const std::string& why) {
    closed_by_peer_ = false;
    close();
    return DescriptorLink::lost(why);
  }

  // "tcp://HOST:PORT", HOST a name, an IPv4 address or an IPv6 one in brackets.
  bool split_address(std::string& host, std::string& port, std::string& error) const {
    const std::string rest = address_.substr(sizeof kScheme - 1);
    const std::size_t colon = rest.rfind(':');
    if (address_.rfind(kScheme, 0) == 0 && colon != std::string::npos && colon > 0) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      bool digits = !port.empty() && port.size() <= 5;
      for (char c : port) digits = digits && c >= '0' && c <= '9';
      const long number = digits ? std::stol(port) : 0;
      if (number >= 1 && number <= 65535 && host.find_first_of("[]/") == std::string::npos)
        return true;
    }
    error = "\"" + address_ + "\" is not a gateway address: use tcp://HOST:PORT, PORT 1 to 65535";
    return false;
  }

  static bool connect_within(int fd, const sockaddr* address, socklen_t length,
                             std::string& reason) {
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kConnectTimeoutMs);
    if (ready == 0) {
      reason = "no answer within " + std::to_string(kConnectTimeoutMs) + " ms";
      return false;
    }
    if (ready < 0) {
      reason = std::strerror(errno);
      return false;
    }
    int status = 0;
    socklen_t size = sizeof status;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) status = errno;
    if (status != 0) {
      reason = std::strerror(status);
      return false;
    }
    return true;
  }

  std::string address_;
  bool closed_by_peer_ = false;
};

}  // namespace

bool is_gateway_address(const std::string& port_name) {
  return port_name.rfind(kScheme, 0) == 0;
}

std::unique_ptr<SerialLink> make_tcp_link(const std::string& address) {
  return std::make_unique<TcpLink>(address);
}
