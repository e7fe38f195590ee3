/*
 * Sends whole frames through a non-blocking descriptor, waits for input on it and closes it once.
 * send_frame hands the bytes to write_all and turns its outcome into the text kept in failure_. An
 * fd_ of -1 marks the link as closed.
 */
#include "descriptor_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fd_write {

Outcome write_all(int fd, const unsigned char* bytes, std::size_t length, int stall_ms,
                  WriteOnce write_once) {
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write_once(fd, bytes + written, length - written);
    if (n > 0) {
      // After a partial write the loop goes on behind it: 6 of 10 bytes taken leaves bytes + 6 and
      // length 4.
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, stall_ms) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return Outcome::stalled;
    } else {
      return Outcome::failed;
    }
  }
  return Outcome::written;
}

int wait_readable(int fd, std::chrono::microseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec limit{};
  if (wait.count() > 0) {
    // tv_nsec must stay below one second, hence the split: 2500000 µs gives 2 s and 500000000 ns.
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_nsec = static_cast<long>((wait - seconds).count() * 1000);
  }
  int ready = 0;
  do {
    ready = ::ppoll(&p, 1, &limit, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ready;
  return p.revents;
}

}  // namespace fd_write

DescriptorLink::~DescriptorLink() {
  // Virtual calls no longer reach a derived class here, so a link that overrides before_close must
  // call close() in its own destructor.
  close();
}

void DescriptorLink::close() {
  if (fd_ < 0) return;
  before_close(fd_);
  ::close(fd_);
  fd_ = -1;
}

bool DescriptorLink::send_frame(const unsigned char* bytes, std::size_t length,
                                fd_write::WriteOnce write_once, const std::string& stalled,
                                const std::string& failed) {
  if (fd_ < 0) return false;
  const fd_write::Outcome sent = fd_write::write_all(fd_, bytes, length, kSendStallMs, write_once);
  // An empty text leaves failure_ as it was, so an earlier reason stands.
  if (sent == fd_write::Outcome::stalled && !stalled.empty()) failure_ = stalled;
  if (sent == fd_write::Outcome::failed && !failed.empty())
    failure_ = failed + ": " + std::strerror(errno);
  return sent == fd_write::Outcome::written;
}

long DescriptorLink::lost(const std::string& why) {
  failure_ = why;
  return -1;
}
