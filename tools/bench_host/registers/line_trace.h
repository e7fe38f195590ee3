// A line analyser's view of a transaction: one line per frame sent or
// received, with the time since the start, the slave, the function, the bytes
// and the verdict.
#pragma once

#include <cstdio>
#include <string>

#include "register_client.h"

namespace bench_host {

// "      12.3 ms  sent  slave 1  fn 0x04  01 04 10 00 00 02 74 CB  request"
// "     212.4 ms  ----  timeout"
std::string trace_line(const LineEvent& event, SerialLink::Clock::time_point start);

// Writes trace lines to a stream: standard error, or a file it opens (and
// closes). The file is created or replaced.
class LineTrace {
 public:
  // `path` empty: standard error. Throws InputError naming the file when it
  // cannot be opened for writing.
  explicit LineTrace(const std::string& path);
  ~LineTrace();
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;

  void start(SerialLink::Clock::time_point at) { start_ = at; }
  void write(const LineEvent& event);
  // Throws RuntimeFailure naming the file when a write to it failed.
  void finish();

 private:
  std::string path_;
  std::FILE* stream_ = nullptr;
  SerialLink::Clock::time_point start_{};
};

}  // namespace bench_host
