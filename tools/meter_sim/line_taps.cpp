#include "line_taps.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace meter_sim {

namespace {

// Writes what it can; a party that reads nothing fills its queue, and then
// loses what waits there rather than blocking the line for everyone.
void deliver(int fd, const unsigned char* bytes, std::size_t length, int held_slave) {
  for (int attempt = 0; attempt < 2 && length > 0; ++attempt) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<std::size_t>(written);
      attempt = -1;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN && held_slave >= 0) {
      tcflush(held_slave, TCIFLUSH);
      continue;
    }
    return;
  }
}

}  // namespace

LineTaps::LineTaps(Line& served, int parties) {
  fds_.push_back(served.held_slave_fd());
  parties_.reserve(static_cast<std::size_t>(parties));
  for (int i = 0; i < parties; ++i) {
    parties_.push_back(Line::open_pty());
    fds_.push_back(parties_.back().fd());
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  wake_read_ = FileDescriptor(wake[0]);
  wake_write_ = FileDescriptor(wake[1]);
  // The served side is read for the meters' replies; non-blocking like the rest.
  fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  relay_ = std::thread([this] { relay(); });
}

LineTaps::~LineTaps() {
  stop_ = true;
  const char wake = 0;
  if (::write(wake_write_.get(), &wake, 1) < 0) {
    // The relay also looks at the flag between polls.
  }
  relay_.join();
}

std::vector<std::string> LineTaps::paths() const {
  std::vector<std::string> paths;
  for (const Line& party : parties_) paths.push_back(party.path());
  return paths;
}

void LineTaps::relay() {
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
  polled.push_back({wake_read_.get(), POLLIN, 0});
  unsigned char buffer[4096];
  while (!stop_) {
    if (poll(polled.data(), polled.size(), 200) < 0 && errno != EINTR) return;
    for (std::size_t from = 0; from < fds_.size(); ++from) {
      if ((polled[from].revents & POLLIN) == 0) continue;
      const ssize_t got = ::read(fds_[from], buffer, sizeof buffer);
      if (got <= 0) continue;
      for (std::size_t to = 0; to < fds_.size(); ++to) {
        if (to == from) continue;
        const int held = to == 0 ? -1 : parties_[to - 1].held_slave_fd();
        deliver(fds_[to], buffer, static_cast<std::size_t>(got), held);
      }
    }
  }
}

}  // namespace meter_sim
