// Writing a whole frame to a non-blocking file descriptor, a tty or a socket,
// and waiting for what it answers.
#pragma once

#include <sys/types.h>

#include <cstddef>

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

// Waits up to `wait_ms` (none when negative) for `fd` to be readable, going on
// waiting after a signal. Returns poll's revents, 0 when the time ran out, or
// -1 with errno set when the wait itself failed.
int wait_readable(int fd, int wait_ms);

}  // namespace fd_write
