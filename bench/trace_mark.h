// Marks in a system-call trace: a write to file descriptor -1, which fails at
// once and does nothing else, shows its text in `strace` output, so that a
// script can count the calls between two marks.
#pragma once

#include <unistd.h>

#include <cstring>

namespace bench {

inline void trace_mark(const char* text) {
  const ssize_t ignored = ::write(-1, text, std::strlen(text));
  static_cast<void>(ignored);
}

}  // namespace bench
