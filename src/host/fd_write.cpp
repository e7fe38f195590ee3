/*
 * Writes a whole buffer to a descriptor that may be full, and waits for input, carrying on after
 * signals.
 */
#include "fd_write.h"

#include <poll.h>

#include <cerrno>

namespace fd_write {

Outcome write_all(int fd, const unsigned char* bytes, std::size_t length, int stall_ms,
                  WriteOnce write_once) {
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write_once(fd, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // stall_ms bounds each wait for room, not the whole write, so a slow line that keeps
      // draining can take longer.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, stall_ms) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return Outcome::stalled;
    } else {
      return Outcome::failed;
    }
  }
  return Outcome::written;
}

int wait_readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    // poll takes a negative time-out as endless, so it becomes 0, an immediate check.
    ready = ::poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ready;
  return p.revents;
}

}  // namespace fd_write
