// A pseudo-terminal pair for tests: the test keeps the master side, the code
// under test opens the slave side by its path like any serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) return;
    char name[128];
    if (::ptsname_r(master_fd_, name, sizeof name) == 0) slave_path_ = name;
  }
  ~PtyPair() { close_master(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_fd_ >= 0 && !slave_path_.empty(); }
  int master_fd() const { return master_fd_; }
  const std::string& slave_path() const { return slave_path_; }

  void close_master() {
    if (master_fd_ >= 0) ::close(master_fd_);
    master_fd_ = -1;
  }

  bool write_master(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads from the master side until `count` bytes came or the safety limit
  // passed (a limit against hanging, not a timing check).
  std::vector<uint8_t> read_master(std::size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<uint8_t> bytes;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
      pollfd p{master_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // True when the master side has bytes to read right now.
  bool master_readable() const {
    pollfd p{master_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

 private:
  int master_fd_ = -1;
  std::string slave_path_;
};
