// Modbus over a TCP connection to an Ethernet-serial gateway, in one of two
// ways. "tcp://": the RTU frames as they are on the wire, CRC included.
// "modbus-tcp://": Modbus TCP, each frame under an MBAP header with a
// transaction number and no CRC; the link translates, so the master above it
// speaks RTU either way, and a reply whose transaction number is not the last
// request's (a late reply to an earlier one) is dropped here.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "descriptor_link.h"
#include "mbap.h"

namespace {

constexpr char kRtuScheme[] = "tcp://";
constexpr char kModbusTcpScheme[] = "modbus-tcp://";
constexpr int kConnectTimeoutMs = 3000;

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

class TcpLink final : public DescriptorLink {
 public:
  explicit TcpLink(std::string address)
      : address_(std::move(address)), modbus_tcp_(starts_with(address_, kModbusTcpScheme)) {}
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
    from_gateway_.clear();
    for_master_.clear();
    return true;
  }

  // False, with the reason in `error`, when the address is not one of a gateway.
  bool address_valid(std::string& error) const {
    std::string host, port;
    return split_address(host, port, error);
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    if (modbus_tcp_) {
      const std::vector<uint8_t> frame = mbap::from_rtu(bytes, length, ++transaction_);
      if (frame.empty()) return false;
      answered_ = false;
      const Clock::time_point at = now();
      const bool sent = send_bytes(frame.data(), frame.size());
      if (tap_ != nullptr) tap_->wire_sent(frame, at);
      return sent;
    }
    return send_bytes(bytes, length);
  }

  bool send_bytes(const unsigned char* bytes, std::size_t length) {
    return send_frame(
        bytes, length,
        [](int fd, const unsigned char* b, std::size_t n) {
          return ::send(fd, b, n, MSG_NOSIGNAL);
        },
        "the gateway takes no more data", "cannot send to the gateway");
  }

  bool set_wire_tap(WireTap* tap) override {
    if (!modbus_tcp_) return false;
    tap_ = tap;
    return true;
  }

  // The gateway's serial side has its own line settings.
  bool set_parity(EnumParity) override { return true; }

  void discard_input() override {
    from_gateway_.clear();
    for_master_.clear();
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

  long receive(unsigned char* buffer, std::size_t capacity,
               std::chrono::microseconds wait) override {
    if (!modbus_tcp_) return receive_bytes(buffer, capacity, wait);
    if (fd_ < 0) return -1;
    if (capacity == 0) return 0;
    if (for_master_.empty()) {
      unsigned char chunk[512];
      const long n = receive_bytes(chunk, sizeof chunk, wait);
      if (n <= 0) return n;
      from_gateway_.insert(from_gateway_.end(), chunk, chunk + n);
      if (!translate_replies()) return -1;
    }
    // One reply per call at most, so that the master sees each as a frame.
    const std::size_t n = std::min(capacity, for_master_.size());
    std::copy_n(for_master_.begin(), n, buffer);
    for_master_.erase(for_master_.begin(), for_master_.begin() + static_cast<long>(n));
    return static_cast<long>(n);
  }

 private:
  // Moves the whole Modbus TCP frames received so far, as RTU frames, to what
  // the master reads; the last request's reply only. False when the stream is
  // out of step (the connection is then closed).
  bool translate_replies() {
    for (;;) {
      const mbap::Inspection seen = mbap::inspect(from_gateway_.data(), from_gateway_.size());
      if (seen.verdict == mbap::Inspection::Verdict::malformed) {
        lost("the gateway sent bytes that are not a Modbus TCP frame");
        return false;
      }
      if (seen.verdict == mbap::Inspection::Verdict::incomplete) return true;
      const bool ours = seen.transaction == transaction_ && !answered_;
      if (ours) {
        for_master_ = mbap::to_rtu(from_gateway_.data(), seen.frame_length);
        answered_ = true;
      }
      if (tap_ != nullptr)
        tap_->wire_received(
            std::vector<uint8_t>(from_gateway_.begin(),
                                 from_gateway_.begin() + static_cast<long>(seen.frame_length)),
            now(), ours);
      from_gateway_.erase(from_gateway_.begin(),
                          from_gateway_.begin() + static_cast<long>(seen.frame_length));
    }
  }

  long receive_bytes(unsigned char* buffer, std::size_t capacity, std::chrono::microseconds wait) {
    if (fd_ < 0) return -1;
    if (closed_by_peer_) return lost("the gateway closed the connection");
    if (capacity == 0) return 0;
    const int revents = fd_write::wait_readable(fd_, wait);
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

  // A connection that failed is closed: the next open connects afresh.
  long lost(const std::string& why) {
    closed_by_peer_ = false;
    close();
    return DescriptorLink::lost(why);
  }

  // "tcp://HOST:PORT" or "modbus-tcp://HOST:PORT", HOST a name, an IPv4
  // address or an IPv6 one in brackets.
  bool split_address(std::string& host, std::string& port, std::string& error) const {
    const std::size_t scheme = modbus_tcp_ ? sizeof kModbusTcpScheme - 1 : sizeof kRtuScheme - 1;
    const std::string rest = address_.size() > scheme ? address_.substr(scheme) : "";
    const std::size_t colon = rest.rfind(':');
    if (is_gateway_address(address_) && colon != std::string::npos && colon > 0) {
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
    error = "\"" + address_ +
            "\" is not a gateway address: use tcp://HOST:PORT or modbus-tcp://HOST:PORT, PORT 1 "
            "to 65535";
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
  bool modbus_tcp_;
  bool closed_by_peer_ = false;
  // Modbus TCP: the last request's transaction number and whether its reply
  // came, the bytes received and not yet whole frames, and the RTU reply the
  // master has still to read.
  uint16_t transaction_ = 0;
  bool answered_ = true;
  std::vector<uint8_t> from_gateway_;
  std::vector<uint8_t> for_master_;
  WireTap* tap_ = nullptr;
};

}  // namespace

bool is_gateway_address(const std::string& port_name) {
  return starts_with(port_name, kRtuScheme) || starts_with(port_name, kModbusTcpScheme);
}

bool gateway_address_valid(const std::string& address, std::string& error) {
  return TcpLink(address).address_valid(error);
}

bool is_modbus_tcp_address(const std::string& port_name) {
  return starts_with(port_name, kModbusTcpScheme);
}

std::unique_ptr<SerialLink> make_tcp_link(const std::string& address) {
  return std::make_unique<TcpLink>(address);
}
