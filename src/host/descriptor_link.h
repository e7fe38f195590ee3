// The base of the links that talk through a file descriptor (a tty or a
// socket): writing a whole frame without blocking, waiting for what the far end
// answers, and closing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "serial_link.h"

namespace fd_write {

enum class Outcome {
  written,  // every byte went out
  stalled,  // the output stayed full for the whole stall time, or the far end hung up
  failed,   // a write failed: errno says why
};

// One write of up to `length` bytes, as write(2) returns.
using WriteOnce = ssize_t (*)(int fd, const unsigned char* bytes, std::size_t length);

// Writes all `length` bytes with `write_once`, retrying after a signal and
// waiting up to `stall_ms` for room each time the output is full, so that a
// line that does not drain never hangs the host.
Outcome write_all(int fd, const unsigned char* bytes, std::size_t length, int stall_ms,
                  WriteOnce write_once);

// Waits up to `wait` (none when negative) for `fd` to be readable, going on
// waiting after a signal. Returns poll's revents, 0 when the time ran out, or
// -1 with errno set when the wait itself failed. The wait is kept to the
// microsecond: a frame silence at high speed is under two milliseconds.
int wait_readable(int fd, std::chrono::microseconds wait);

}  // namespace fd_write

// A link on a non-blocking file descriptor. Derived links open it, read it and
// may release what they hold on it before it closes.
class DescriptorLink : public SerialLink {
 public:
  ~DescriptorLink() override;
  void close() final;
  bool is_open() const final { return fd_ >= 0; }
  std::string failure() const final { return failure_; }

 protected:
  // Longest wait for room in the output before a send gives up.
  static constexpr int kSendStallMs = 2000;

  // Writes the whole frame with `write_once`. False when the link is closed or
  // the frame did not go out; failure() then says why.
  bool send_frame(const unsigned char* bytes, std::size_t length, fd_write::WriteOnce write_once,
                  const std::string& stalled, const std::string& failed);
  // Records why the line failed; returns receive's -1.
  long lost(const std::string& why);
  // Runs right before the descriptor is closed.
  virtual void before_close(int) {}

  int fd_ = -1;
  std::string failure_;
};
